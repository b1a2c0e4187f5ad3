#include "fixtures.hpp"
#include "settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvenna {
namespace {

using testing::environmentGuard;

std::string bodyOf(const settings& resolved, std::string_view message) {
  const std::vector<jsonField> fields = requestFields(resolved, message);
  requestBody body(fields);
  std::string text(body.size(), '\0');
  EXPECT_EQ(body.read(text.data(), text.size()), text.size());
  return text;
}

TEST(settings, resolvesOptionThenVariableThenDefault) {
  const environmentGuard guard({"MIRDAX_URL", "MIRDAX_KEY", "MIRDAX_SERVICE", "MIRDAX_SUBJECT",
                                "MIRDAX_FORMAT", "MIRDAX_RETRY_FOR"});
  ::setenv("MIRDAX_KEY", "variable key", 1);
  ::setenv("MIRDAX_RETRY_FOR", "5s", 1);
  ::setenv("MIRDAX_SERVICE", "variable service", 1);
  ::setenv("MIRDAX_SUBJECT", "from the file", 1);
  ::setenv("MIRDAX_FORMAT", "", 1);
  settings given;
  given.Service = std::string("option service");
  given.Message = std::string("-");
  const std::vector<std::string> fromEnvFile{"MIRDAX_SUBJECT", "MIRDAX_FORMAT"};
  const resolvedSettings resolved = resolveSettings(given, fromEnvFile);

  const struct {
    std::string settings::*Field;
    std::string Value;
    settingSource Source;
  } cases[] = {
      // clang-format off
      // field                   value                     source
      {&settings::EnvFile,       "",                       settingSource::Unset},
      {&settings::Url,           KORVENNA_DEFAULT_URL,     settingSource::Default},
      {&settings::Key,           "variable key",           settingSource::Variable},
      {&settings::Service,       "option service",         settingSource::Option},
      {&settings::Destination,   "",                       settingSource::Unset},
      {&settings::Subject,       "from the file",          settingSource::EnvFile},
      {&settings::Message,       "-",                      settingSource::Option},
      {&settings::Format,        "",                       settingSource::Unset},
      {&settings::Template,      "",                       settingSource::Unset},
      {&settings::RetryFor,      "5s",                     settingSource::Variable},
      // clang-format on
  };
  const std::span<const settingDefinition> table = settingTable();
  ASSERT_EQ(resolved.Sources.size(), table.size());
  ASSERT_EQ(std::size(cases), table.size());
  for (std::size_t row = 0; row < table.size(); ++row) {
    SCOPED_TRACE(table[row].Option);
    EXPECT_EQ(table[row].Field, cases[row].Field);
    EXPECT_EQ(resolved.Values.*cases[row].Field, cases[row].Value);
    EXPECT_EQ(resolved.Sources[row], cases[row].Source);
  }
}

TEST(settings, sendsFieldsInOrderAndLeavesOutEmptyOnesButTheMessage) {
  settings resolved;
  resolved.Url = std::string("https://not.sent");
  resolved.Key = std::string("not sent");
  resolved.Service = std::string("ops");
  resolved.Message = std::string("-");
  resolved.Format = std::string("html");
  EXPECT_EQ(bodyOf(resolved, "Disk <90%> & rising"),
            R"({"service":"ops","message":"Disk \u003c90%\u003e \u0026 rising","format":"html"})");
  const settings every{"e", "u", "k", "s", "d", "j", "-", "f", "t", "", {}};
  EXPECT_EQ(
      bodyOf(every, "m"),
      R"({"service":"s","destination":"d","subject":"j","message":"m","format":"f","template":"t"})");
  EXPECT_EQ(bodyOf({}, ""), R"({"message":""})");
}

} // namespace
} // namespace korvenna
