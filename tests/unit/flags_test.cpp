#include "flags.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvenna {
namespace {

parseOutcome parse(std::vector<std::string_view> arguments) { return parseFlags(arguments); }

struct flagCase {
  const char* Note;
  std::vector<std::string_view> arguments;
  std::string service;
  std::string message;
};

TEST(flags, parsesTheGrammar) {
  const flagCase cases[] = {
      // note                       arguments                                  service  message
      {"single dash, next arg", {"-service", "ops"}, "ops", ""},
      {"double dash with =", {"--service=ops"}, "ops", ""},
      {"value may hold =", {"-service=a=b"}, "a=b", ""},
      {"next arg taken verbatim", {"-service", "-x"}, "-x", ""},
      {"message dash", {"-message", "-"}, "", "-"},
      {"message=dash", {"-message=-"}, "", "-"},
      {"last one wins", {"-service=a", "--service", "b"}, "b", ""},
      {"plain arg ends scan", {"x", "-service", "ops"}, "", ""},
      {"lone dash ends scan", {"-", "-service", "ops"}, "", ""},
      {"double dash ends scan", {"-service", "a", "--", "-service", "b"}, "a", ""},
      {"empty arg ends scan", {"", "-service", "ops"}, "", ""},
      {"empty value", {"-service="}, "", ""},
  };
  for (const flagCase& row : cases) {
    SCOPED_TRACE(row.Note);
    const parseOutcome outcome = parse(row.arguments);
    ASSERT_TRUE(std::holds_alternative<settings>(outcome));
    EXPECT_EQ(std::get<settings>(outcome).Service, row.service);
    EXPECT_EQ(std::get<settings>(outcome).Message, row.message);
  }
}

TEST(flags, fillsEveryOption) {
  const parseOutcome outcome =
      parse({"-env-file", "e", "-url", "u", "-key", "k", "-service", "s", "-destination", "d",
             "-subject", "j", "-message", "m", "-format", "f", "-template", "t"});
  ASSERT_TRUE(std::holds_alternative<settings>(outcome));
  const settings& o = std::get<settings>(outcome);
  EXPECT_EQ(o.EnvFile + o.Url + o.Key + o.Service + o.Destination + o.Subject + o.Message +
                o.Format + o.Template,
            "euksdjmft");
}

struct errorCase {
  const char* Note;
  std::vector<std::string_view> arguments;
  std::string message;
};

TEST(flags, reportsBadUsage) {
  const errorCase cases[] = {
      // note                   arguments                        message
      {"three dashes", {"---service=ops"}, "bad flag syntax: ---service=ops"},
      {"empty name after =", {"-=x"}, "bad flag syntax: -=x"},
      {"double dash then =", {"--=x"}, "bad flag syntax: --=x"},
      {"key value not shown", {"---key=sk-1"}, "bad flag syntax: ---key=***"},
      {"other values shown", {"----keys=a"}, "bad flag syntax: ----keys=a"},
      {"unknown", {"-verbose"}, "flag provided but not defined: -verbose"},
      {"unknown with value", {"--verbose=1"}, "flag provided but not defined: -verbose"},
      {"missing value", {"-key"}, "flag needs an argument: -key"},
      {"missing value, 2 dashes", {"-service", "a", "--key"}, "flag needs an argument: -key"},
  };
  for (const errorCase& row : cases) {
    SCOPED_TRACE(row.Note);
    const parseOutcome outcome = parse(row.arguments);
    ASSERT_TRUE(std::holds_alternative<usageError>(outcome));
    EXPECT_EQ(std::get<usageError>(outcome).message, row.message);
  }
}

TEST(flags, helpWinsOverEarlierOptions) {
  for (const std::string_view help : {"-h", "-help", "--h", "--help"}) {
    SCOPED_TRACE(help);
    EXPECT_TRUE(std::holds_alternative<helpRequested>(parse({"-service", "ops", help, "-bad"})));
  }
  EXPECT_TRUE(std::holds_alternative<usageError>(parse({"-bad", "-h"})));
  EXPECT_TRUE(std::holds_alternative<settings>(parse({"x", "-h"})));
}

TEST(flags, listsUsageInNameOrder) {
  const std::string expected = "Usage of ./korvenna:\n"
                               "  -destination string\n"
                               "    \ttarget destination (env: MIRDAX_DESTINATION)\n"
                               "  -env-file string\n"
                               "    \tpath to .env file (default: .env if it exists)\n"
                               "  -format string\n"
                               "    \tmessage format: markdown (default) or html (env: "
                               "MIRDAX_FORMAT)\n"
                               "  -key string\n"
                               "    \tAPI key (env: MIRDAX_KEY)\n"
                               "  -message string\n"
                               "    \tmessage text (env: MIRDAX_MESSAGE); use \"-\" to read "
                               "from stdin\n"
                               "  -service string\n"
                               "    \ttarget service name (env: MIRDAX_SERVICE)\n"
                               "  -subject string\n"
                               "    \toptional subject / title prepended as bold (env: "
                               "MIRDAX_SUBJECT)\n"
                               "  -template string\n"
                               "    \ttemplate name (env: MIRDAX_TEMPLATE)\n"
                               "  -url string\n"
                               "    \tAPI base URL (env: MIRDAX_URL, default: " KORVENNA_DEFAULT_URL
                               ")\n";
  EXPECT_EQ(usageListing("./korvenna"), expected);
}

} // namespace
} // namespace korvenna
