#pragma once

#include <cstdlib>
#include <string>

namespace korvenna {

// The environment variable's value, or "" when it is unset.
inline std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

} // namespace korvenna
