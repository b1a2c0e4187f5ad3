/*
 * Turns the command line into settings and prints the matching usage text, both driven by the rows
 * of settingTable. parseFlags walks the arguments once, finds each option's row with findOption
 * and stores the value through the row's member pointer. It stops at the first error, help or
 * version request, and what was parsed until then is dropped.
 */
#include "flags.hpp"

#include <algorithm>
#include <vector>

namespace korvenna {
namespace {

const settingDefinition* findOption(std::string_view name) {
  const std::span<const settingDefinition> table = settingTable();
  const auto found = std::find_if(table.begin(), table.end(),
                                  [&](const settingDefinition& row) { return row.Option == name; });
  return found == table.end() ? nullptr : &*found;
}

// The argument as a syntax error shows it: a key given with "=" is replaced
// by "***", since the message goes to a terminal or a log.
std::string shownArgument(std::string_view argument) {
  // The dashes are kept whatever their number: ---key=abc is shown as ---key=***.
  const std::size_t name = argument.find_first_not_of('-');
  if (name != std::string_view::npos && argument.substr(name).starts_with("key=")) {
    return std::string(argument.substr(0, name + 4)) + "***";
  }
  return std::string(argument);
}

} // namespace

parseOutcome parseFlags(std::span<const std::string_view> arguments) {
  settings parsed;
  for (std::size_t next = 0; next < arguments.size();) {
    const std::string_view argument = arguments[next];
    // A single dash ends the scan here and stays in Ignored, while the "--" below is left out of
    // it.
    if (argument.size() < 2 || argument[0] != '-') {
      parsed.Ignored.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
      break;
    }
    ++next;
    if (argument == "--") {
      parsed.Ignored.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
      break;
    }
    std::string_view name = argument.substr(argument[1] == '-' ? 2 : 1);
    // Refusing a leading "=" also keeps the name non-empty, so it cannot match a table row whose
    // Option is empty.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usageError{"bad flag syntax: " + shownArgument(argument)};
    }
    // Only the first equals sign counts: -name=a=b gives a=b. With -name= the value is empty and
    // the next argument is not taken.
    const std::size_t equals = name.find('=');
    const bool inlineValue = equals != std::string_view::npos;
    std::string_view value;
    if (inlineValue) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const settingDefinition* definition = findOption(name);
    if (definition == nullptr) {
      // Neither is a setting, so neither takes a value: any given after "="
      // is ignored, and the next argument is not read.
      if (name == "h" || name == "help") {
        return helpRequested{};
      }
      if (name == "version") {
        return versionRequested{};
      }
      // By now the name is cut at the equals sign, so a value given with it does not reach the
      // message.
      return usageError{"flag provided but not defined: -" + std::string(name)};
    }
    if (!inlineValue) {
      if (next == arguments.size()) {
        return usageError{"flag needs an argument: -" + std::string(name)};
      }
      // The next argument is taken as it is, even when it starts with a dash: after -name, -h is a
      // value and not a request for help.
      value = arguments[next++];
    }
    // An option given twice keeps its last value.
    parsed.*(definition->Field) = std::string(value);
  }
  return parsed;
}

std::string usageListing(std::string_view programName) {
  std::vector<const settingDefinition*> sorted;
  for (const settingDefinition& row : settingTable()) {
    if (!row.Option.empty()) {
      sorted.push_back(&row);
    }
  }
  std::sort(
      sorted.begin(), sorted.end(),
      [](const settingDefinition* a, const settingDefinition* b) { return a->Option < b->Option; });
  std::string listing = "Usage of " + std::string(programName) + ":\n";
  for (const settingDefinition* row : sorted) {
    listing.append("  -").append(row->Option).append(" string\n    \t").append(row->Usage);
    // Collects the parts that exist, so a row with both ends in (env: X, default: Y) and a row
    // with neither gets no parentheses.
    std::string note;
    if (!row->Variable.empty()) {
      note.append("env: ").append(row->Variable);
    }
    if (!row->Default.empty()) {
      note.append(note.empty() ? "" : ", ").append("default: ").append(row->Default);
    }
    if (!note.empty()) {
      listing.append(" (").append(note).append(")");
    }
    listing.append(row->UsageTail).append("\n");
  }
  return listing;
}

} // namespace korvenna
