#include "flags.hpp"

#include <algorithm>
#include <array>
#include <vector>

#ifndef KORVENNA_DEFAULT_URL
#error "KORVENNA_DEFAULT_URL must name the default base URL"
#endif

namespace korvenna {
namespace {

struct optionDefinition {
  std::string_view name;
  std::string options::*field;
  std::string_view usage;
};

// In the order in which the options are defined.
constexpr std::array<optionDefinition, 9> optionDefinitions{{
    {"env-file", &options::EnvFile, "path to .env file (default: .env if it exists)"},
    {"url", &options::Url, "API base URL (env: MIRDAX_URL, default: " KORVENNA_DEFAULT_URL ")"},
    {"key", &options::Key, "API key (env: MIRDAX_KEY)"},
    {"service", &options::Service, "target service name (env: MIRDAX_SERVICE)"},
    {"destination", &options::Destination, "target destination (env: MIRDAX_DESTINATION)"},
    {"subject", &options::Subject,
     "optional subject / title prepended as bold (env: MIRDAX_SUBJECT)"},
    {"message", &options::Message,
     "message text (env: MIRDAX_MESSAGE); use \"-\" to read from stdin"},
    {"format", &options::Format,
     "message format: markdown (default) or html (env: MIRDAX_FORMAT)"},
    {"template", &options::Template, "template name (env: MIRDAX_TEMPLATE)"},
}};

const optionDefinition* findOption(std::string_view name) {
  const auto* found =
      std::find_if(optionDefinitions.begin(), optionDefinitions.end(),
                   [&](const optionDefinition& definition) { return definition.name == name; });
  return found == optionDefinitions.end() ? nullptr : found;
}

// The argument as a syntax error shows it: a key given with "=" is replaced
// by "***", since the message goes to a terminal or a log.
std::string shownArgument(std::string_view argument) {
  const std::size_t name = argument.find_first_not_of('-');
  if (name != std::string_view::npos && argument.substr(name).starts_with("key=")) {
    return std::string(argument.substr(0, name + 4)) + "***";
  }
  return std::string(argument);
}

} // namespace

parseOutcome parseFlags(std::span<const std::string_view> arguments) {
  options parsed;
  for (std::size_t next = 0; next < arguments.size();) {
    const std::string_view argument = arguments[next];
    if (argument.size() < 2 || argument[0] != '-') {
      break;
    }
    ++next;
    if (argument == "--") {
      break;
    }
    std::string_view name = argument.substr(argument[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usageError{"bad flag syntax: " + shownArgument(argument)};
    }
    const std::size_t equals = name.find('=');
    const bool inlineValue = equals != std::string_view::npos;
    std::string_view value;
    if (inlineValue) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const optionDefinition* definition = findOption(name);
    if (definition == nullptr) {
      if (name == "h" || name == "help") {
        return helpRequested{};
      }
      return usageError{"flag provided but not defined: -" + std::string(name)};
    }
    if (!inlineValue) {
      if (next == arguments.size()) {
        return usageError{"flag needs an argument: -" + std::string(name)};
      }
      value = arguments[next++];
    }
    parsed.*(definition->field) = std::string(value);
  }
  return parsed;
}

std::string usageListing(std::string_view programName) {
  std::vector<const optionDefinition*> sorted;
  for (const optionDefinition& definition : optionDefinitions) {
    sorted.push_back(&definition);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const optionDefinition* a, const optionDefinition* b) { return a->name < b->name; });
  std::string listing = "Usage of " + std::string(programName) + ":\n";
  for (const optionDefinition* definition : sorted) {
    listing.append("  -").append(definition->name).append(" string\n    \t");
    listing.append(definition->usage).append("\n");
  }
  return listing;
}

} // namespace korvenna
