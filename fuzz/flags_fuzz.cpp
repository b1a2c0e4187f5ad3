// The option grammar over arbitrary argument lists (the input split at NUL
// bytes, which no real argument holds). A parse either fails with one of
// the parser's three messages about an argument it was given, asks for
// help or the version, or gives options that survive a round trip: written back as
// "--name=value" arguments they parse to the same options. A key given
// inline never shows in a usage error.

#include "check.hpp"
#include "flags.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

using fuzzing::check;

namespace {

bool sameOptions(const korvenna::settings& a, const korvenna::settings& b) {
  for (const korvenna::settingDefinition& row : korvenna::settingTable()) {
    if (a.*row.Field != b.*row.Field) {
      return false;
    }
  }
  return true;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The message names an argument as given, or the name part of one; a
// syntax error may show an argument cut short and ended with "***".
bool isKnownError(std::string_view message, const std::vector<std::string_view>& arguments) {
  constexpr std::string_view syntax = "bad flag syntax: ";
  constexpr std::string_view undefined = "flag provided but not defined: -";
  constexpr std::string_view noValue = "flag needs an argument: -";
  constexpr std::string_view hidden = "***";
  for (const std::string_view argument : arguments) {
    if (startsWith(message, syntax)) {
      const std::string_view shown = message.substr(syntax.size());
      if (shown == argument) {
        return true;
      }
      const std::string_view kept = shown.substr(0, shown.size() - hidden.size());
      if (shown.ends_with(hidden) && startsWith(argument, kept)) {
        return true;
      }
    }
    if (!startsWith(argument, "-")) {
      continue;
    }
    std::string_view name = argument.substr(startsWith(argument, "--") ? 2 : 1);
    name = name.substr(0, name.find('='));
    if (message == std::string(undefined) + std::string(name) ||
        message == std::string(noValue) + std::string(name)) {
      return true;
    }
  }
  return false;
}

// A key given inline ("key=VALUE" after the dashes) never shows in a usage
// error: with another value the message stays the same.
void checkKeyValuesHidden(const std::vector<std::string_view>& arguments,
                          const std::string& message) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    const std::size_t dashes = std::min(argument.find_first_not_of('-'), argument.size());
    if (!startsWith(argument.substr(dashes), "key=")) {
      continue;
    }
    const std::string otherValue = std::string(argument) + "x";
    std::vector<std::string_view> changed = arguments;
    changed[i] = otherValue;
    const korvenna::parseOutcome again = korvenna::parseFlags(changed);
    const auto* error = std::get_if<korvenna::usageError>(&again);
    check(error != nullptr && error->message == message, "a key value never shows");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> arguments;
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    arguments.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  if (input.empty()) {
    arguments.clear();
  }

  const korvenna::parseOutcome outcome = korvenna::parseFlags(arguments);
  if (const auto* error = std::get_if<korvenna::usageError>(&outcome)) {
    check(isKnownError(error->message, arguments), "a usage error names a given argument");
    checkKeyValuesHidden(arguments, error->message);
    return 0;
  }
  if (std::holds_alternative<korvenna::helpRequested>(outcome) ||
      std::holds_alternative<korvenna::versionRequested>(outcome)) {
    return 0;
  }
  const auto& parsed = std::get<korvenna::settings>(outcome);
  std::vector<std::string> written;
  for (const korvenna::settingDefinition& row : korvenna::settingTable()) {
    if (!(parsed.*row.Field).empty()) {
      written.push_back("--" + std::string(row.Option) + "=" + parsed.*row.Field);
    }
  }
  const std::vector<std::string_view> again(written.begin(), written.end());
  const korvenna::parseOutcome reparsed = korvenna::parseFlags(again);
  const auto* same = std::get_if<korvenna::settings>(&reparsed);
  check(same != nullptr && sameOptions(*same, parsed), "options survive a round trip");
  return 0;
}
