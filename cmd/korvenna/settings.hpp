#pragma once

#include "flags.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvenna {

// What one run sends, each value from its option when that is non-empty,
// else from its MIRDAX_* variable (an unset one counts as empty).
struct settings {
  std::string Url;
  std::string Key;
  std::string Service;
  std::string Destination;
  std::string Subject;
  std::string Message;
  std::string Format;
  std::string Template;
  // For each MIRDAX_* variable, in order: "option", "variable" or "unset".
  std::vector<std::pair<std::string_view, std::string_view>> Sources;
};

settings resolveSettings(const options& given);

} // namespace korvenna
