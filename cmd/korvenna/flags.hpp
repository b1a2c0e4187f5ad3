#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace korvenna {

// The nine options as given; an empty value counts as not given.
struct options {
  std::string EnvFile;
  std::string Url;
  std::string Key;
  std::string Service;
  std::string Destination;
  std::string Subject;
  std::string Message;
  std::string Format;
  std::string Template;
};

struct helpRequested {};
struct usageError {
  std::string message;
};
using parseOutcome = std::variant<options, helpRequested, usageError>;

// Scans `arguments` (without the program name) by the tool's option grammar:
// one or two dashes, a name, then "=value" or the next argument; the scan
// ends at "--", "-" or the first argument that is not an option.
parseOutcome parseFlags(std::span<const std::string_view> arguments);

// The usage listing, every line ending in a line feed.
std::string usageListing(std::string_view programName);

} // namespace korvenna
