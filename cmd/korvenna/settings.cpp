/*
 * Drives both the resolution of settings and the layout of the request body from one static table.
 * Each row ties an option, a variable, a JSON key and a default to a member pointer, so the loops
 * reach a setting's field without naming it. Resolution fills the values and records one source
 * per row; the body's fields are then picked from those values by the rows that have a JSON key.
 */
#include "settings.hpp"

#include "environment.hpp"

#include <algorithm>

#ifndef KORVENNA_DEFAULT_URL
#error "KORVENNA_DEFAULT_URL must name the default base URL"
#endif

namespace korvenna {

std::span<const settingDefinition> settingTable() {
  // clang-format off
  static constexpr settingDefinition table[] = {
    // option       variable              JSON key       field                   default               usage
    {"env-file",    "",                   "",            &settings::EnvFile,     "",                   "path to .env file (default: .env if it exists)", ""},
    {"url",         "MIRDAX_URL",         "",            &settings::Url,         KORVENNA_DEFAULT_URL, "API base URL", ""},
    {"key",         "MIRDAX_KEY",         "",            &settings::Key,         "",                   "API key", ""},
    {"service",     "MIRDAX_SERVICE",     "service",     &settings::Service,     "",                   "target service name", ""},
    {"destination", "MIRDAX_DESTINATION", "destination", &settings::Destination, "",                   "target destination", ""},
    {"subject",     "MIRDAX_SUBJECT",     "subject",     &settings::Subject,     "",                   "optional subject / title prepended as bold", ""},
    {"message",     "MIRDAX_MESSAGE",     "message",     &settings::Message,     "",                   "message text", "; use \"-\" to read from stdin"},
    {"format",      "MIRDAX_FORMAT",      "format",      &settings::Format,      "",                   "message format: markdown (default) or html", ""},
    {"template",    "MIRDAX_TEMPLATE",    "template",    &settings::Template,    "",                   "template name", ""},
    {"",            "MIRDAX_RETRY_FOR",   "",            &settings::RetryFor,    "",                   "", ""},
  };
  // clang-format on
  return table;
}

resolvedSettings resolveSettings(const settings& given, std::span<const std::string> fromEnvFile) {
  resolvedSettings resolved;
  for (const settingDefinition& row : settingTable()) {
    std::string& value = resolved.Values.*row.Field;
    settingSource source = settingSource::Unset;
    // An option given as an empty string counts as absent, so the variable and then the default
    // still get their turn.
    if (!(given.*row.Field).empty()) {
      value = given.*row.Field;
      source = settingSource::Option;
    } else if (!row.Variable.empty()) {
      value = environmentValue(std::string(row.Variable).c_str());
      if (!value.empty()) {
        // The value is read from the environment either way; the list of names only decides which
        // source is reported.
        const bool fromFile =
            std::find(fromEnvFile.begin(), fromEnvFile.end(), row.Variable) != fromEnvFile.end();
        source = fromFile ? settingSource::EnvFile : settingSource::Variable;
      }
    }
    // Rows without a variable, such as env-file, also come here when their option is empty.
    if (source == settingSource::Unset && !row.Default.empty()) {
      value = row.Default;
      source = settingSource::Default;
    }
    // Pushed for unset rows too, because traceSettings pairs sources with table rows by index.
    resolved.Sources.push_back(source);
  }
  return resolved;
}

std::vector<jsonField> requestFields(const settings& resolved, std::string_view message,
                                     byteSource* escapedMessage) {
  std::vector<jsonField> fields;
  for (const settingDefinition& row : settingTable()) {
    // Comparing member pointers finds the message row whatever its key or position.
    const bool isMessage = row.Field == &settings::Message;
    const std::string_view value = isMessage ? message : std::string_view(resolved.*row.Field);
    // The message stays even when `message` is empty, since deliver passes its text through
    // `escapedMessage` instead. The API key's row has no JSON key, so it never enters the body.
    if (!row.JsonKey.empty() && (isMessage || !value.empty())) {
      fields.push_back({row.JsonKey, value, isMessage ? escapedMessage : nullptr});
    }
  }
  return fields;
}

} // namespace korvenna
