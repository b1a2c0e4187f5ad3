#pragma once

#include "json.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvenna {

// One value per setting; an empty one counts as not given. The same record
// holds the options as parsed and the settings as resolved.
struct settings {
  std::string EnvFile;
  std::string Url;
  std::string Key;
  std::string Service;
  std::string Destination;
  std::string Subject;
  std::string Message;
  std::string Format;
  std::string Template;
  std::string RetryFor;
  // The arguments the option scan left, which the tool ignores; no setting.
  std::vector<std::string> Ignored;
};

// Everything the tool knows about one setting. An empty Option means no
// option sets it (nor shows it in the usage listing), an empty Variable that no
// variable sets it, an empty JsonKey that it is not part of the request
// body, an empty Default that it stays empty when given nowhere. The usage
// line is Usage, then "(env: Variable, default: Default)" for the parts that
// are set, then UsageTail.
struct settingDefinition {
  std::string_view Option;
  std::string_view Variable;
  std::string_view JsonKey;
  std::string settings::*Field;
  std::string_view Default;
  std::string_view Usage;
  std::string_view UsageTail;
};

// The table of every setting, in the order in which they are resolved and
// in which the request body lists its fields.
std::span<const settingDefinition> settingTable();

// Where a resolved value came from. EnvFile is a variable that the env file
// set; Unset is a setting that is empty.
enum class settingSource { Unset, Option, Variable, EnvFile, Default };

struct resolvedSettings {
  settings Values;
  std::vector<settingSource> Sources; // one per row of settingTable()
};

// Each setting from its option when that is non-empty, else from its
// variable when that is non-empty, else its default. `fromEnvFile` names the
// variables the env file set. Each variable is read only when its option is
// empty.
resolvedSettings resolveSettings(const settings& given,
                                 std::span<const std::string> fromEnvFile = {});

// The fields of the request body, in table order: every setting with a JSON
// key, `message` standing for the Message setting (or `escapedMessage`, when
// set, giving its escaped form); an empty value is left out, except the
// message. The fields view `resolved`, `message` and `escapedMessage`.
std::vector<jsonField> requestFields(const settings& resolved, std::string_view message,
                                     byteSource* escapedMessage = nullptr);

} // namespace korvenna
