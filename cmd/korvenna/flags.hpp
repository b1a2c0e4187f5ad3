#pragma once

#include "settings.hpp"

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace korvenna {

struct helpRequested {};
// -version: what the executable is and what it is built from.
struct versionRequested {};
struct usageError {
  std::string message;
};
// The options as given, help, the version, or what is wrong with the
// command line.
using parseOutcome = std::variant<settings, helpRequested, versionRequested, usageError>;

// Scans `arguments` (without the program name) by the tool's option grammar:
// one or two dashes, a name, then "=value" or the next argument; the scan
// ends at "--", "-" or the first argument that is not an option.
parseOutcome parseFlags(std::span<const std::string_view> arguments);

// The usage listing, every line ending in a line feed.
std::string usageListing(std::string_view programName);

} // namespace korvenna
