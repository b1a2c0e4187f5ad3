#include "settings.hpp"

#include "environment.hpp"

namespace korvenna {

settings resolveSettings(const options& given) {
  settings resolved;
  const auto pick = [&](const std::string& option, const char* variable) {
    std::string value = option.empty() ? environmentValue(variable) : option;
    resolved.Sources.emplace_back(variable, !option.empty() ? "option"
                                            : value.empty() ? "unset"
                                                            : "variable");
    return value;
  };
  // Resolved in this order, each variable read only when its option is empty.
  resolved.Url = pick(given.Url, "MIRDAX_URL");
  resolved.Key = pick(given.Key, "MIRDAX_KEY");
  resolved.Service = pick(given.Service, "MIRDAX_SERVICE");
  resolved.Destination = pick(given.Destination, "MIRDAX_DESTINATION");
  resolved.Subject = pick(given.Subject, "MIRDAX_SUBJECT");
  resolved.Message = pick(given.Message, "MIRDAX_MESSAGE");
  resolved.Format = pick(given.Format, "MIRDAX_FORMAT");
  resolved.Template = pick(given.Template, "MIRDAX_TEMPLATE");
  return resolved;
}

} // namespace korvenna
