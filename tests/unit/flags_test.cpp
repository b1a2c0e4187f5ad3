/*
 * Runs argument lists through parseFlags and checks which alternative of the outcome comes back:
 * settings, a request for help or the version, or a usage error. Scanning goes left to right, and
 * the first argument that decides the outcome or ends the scan hides whatever follows it. Two
 * tests put a bad or incomplete option behind that point to prove it is not looked at.
 */
#include "flags.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvenna {
namespace {

// Takes a vector so that a test can write its arguments as a braced list.
parseOutcome parse(std::vector<std::string_view> arguments) { return parseFlags(arguments); }

struct flagCase {
  const char* Note;
  std::vector<std::string_view> arguments;
  std::string service;
  std::string message;
};

TEST(flags, parsesTheGrammar) {
  // clang-format off
  const flagCase cases[] = {
    // note                     arguments                                 service  message
    {"single dash, next arg",   {"-service", "ops"},                      "ops",   ""},
    {"double dash with =",      {"--service=ops"},                        "ops",   ""},
    {"value may hold =",        {"-service=a=b"},                         "a=b",   ""},
    {"next arg taken verbatim", {"-service", "-x"},                       "-x",    ""},
    {"message dash",            {"-message", "-"},                        "",      "-"},
    {"message=dash",            {"-message=-"},                           "",      "-"},
    {"last one wins",           {"-service=a", "--service", "b"},         "b",     ""},
    {"plain arg ends scan",     {"x", "-service", "ops"},                 "",      ""},
    {"lone dash ends scan",     {"-", "-service", "ops"},                 "",      ""},
    {"double dash ends scan",   {"-service", "a", "--", "-service", "b"}, "a",     ""},
    {"empty arg ends scan",     {"", "-service", "ops"},                  "",      ""},
    {"empty value",             {"-service="},                            "",      ""},
  };
  // clang-format on
  for (const flagCase& row : cases) {
    SCOPED_TRACE(row.Note);
    const parseOutcome outcome = parse(row.arguments);
    // Stops here on another outcome, since std::get would throw on it.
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
  // Each option got a different letter, so joining the fields in the order given shows a missing
  // or swapped value: url and key exchanged would read ekusdjmft.
  EXPECT_EQ(o.EnvFile + o.Url + o.Key + o.Service + o.Destination + o.Subject + o.Message +
                o.Format + o.Template,
            "euksdjmft");
}

TEST(flags, helpWinsOverEarlierOptions) {
  for (const std::string_view help : {"-h", "-help", "--h", "--help"}) {
    SCOPED_TRACE(help);
    // -bad, a usage error when it comes first, is not reached once help is found.
    EXPECT_TRUE(std::holds_alternative<helpRequested>(parse({"-service", "ops", help, "-bad"})));
  }
  EXPECT_TRUE(std::holds_alternative<usageError>(parse({"-bad", "-h"})));
  // The plain argument ends the scan, so the -h behind it has no effect.
  EXPECT_TRUE(std::holds_alternative<settings>(parse({"x", "-h"})));
}

TEST(flags, versionIsRecognisedAsHelpIs) {
  // A value joined with = makes no difference, even an empty one.
  for (const std::string_view version : {"-version", "--version", "-version=1", "--version="}) {
    SCOPED_TRACE(version);
    EXPECT_TRUE(
        std::holds_alternative<versionRequested>(parse({"-service", "ops", version, "-key"})));
  }
  // Between help and version, the one that comes first wins.
  EXPECT_TRUE(std::holds_alternative<helpRequested>(parse({"-h", "-version"})));
  EXPECT_TRUE(std::holds_alternative<versionRequested>(parse({"-version", "-h"})));
  EXPECT_TRUE(std::holds_alternative<settings>(parse({"-", "-version"})));
}

} // namespace
} // namespace korvenna
