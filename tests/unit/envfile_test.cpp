/*
 * Checks how env-file text becomes variables, at two levels. The first tests write real files, run
 * `loadEnvFile` on them and look at the process environment. The parser tests feed `envFileParser`
 * pieces of text and collect the outcome in an in-memory store, which can also refuse a variable.
 * As a load leaves non-empty variables alone, a value left over from an earlier load would change
 * the next outcome, so the guards and the order of set-up steps matter.
 */
#include "envfile.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace korvenna {
namespace {

using testing::environmentGuard;
using testing::scopedTempDir;

void writeFile(const std::string& path, std::string_view content) {
  // Binary mode and the explicit length keep carriage returns and NUL bytes as given. The
  // temporary stream closes at the end of the statement, so the content is written out before a
  // load reads it.
  std::ofstream(path, std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // Unset and empty stay apart: `KV_A=` must give "", a commented-out line nullopt.
  return value ? std::optional<std::string>(value) : std::nullopt;
}

struct lineCase {
  const char* Note;
  // A std::string rather than a C string, so the NUL row keeps the bytes after its NUL.
  std::string file;
  std::string name;
  std::optional<std::string> value;
};

TEST(envFile, appliesLines) {
  using namespace std::string_view_literals;
  const std::string bom = "\xEF\xBB\xBF";
  // clang-format off
  const lineCase cases[] = {
    // note                            file                                name           value
    {"spaces around =",                "KV_A = value\n",                   "KV_A",        "value"},
    {"value holds =",                  "KV_A=a=b",                         "KV_A",        "a=b"},
    {"quotes keep spaces",             "KV_A=\" a \"",                     "KV_A",        " a "},
    {"single quotes",                  "KV_A='x y'",                       "KV_A",        "x y"},
    {"mixed quotes kept",              "KV_A=\"x'",                        "KV_A",        "\"x'"},
    {"one quote alone",                "KV_A=\"",                          "KV_A",        "\""},
    {"empty quotes",                   "KV_A=\"\"",                        "KV_A",        ""},
    {"only one pair removed",          "KV_A=\"\"x\"\"",                   "KV_A",        "\"x\""},
    {"no inline comment",              "KV_A=value # note",                "KV_A",        "value # note"},
    {"indented comment",               "  # KV_A=x\n",                     "KV_A",        std::nullopt},
    {"export is part of name",         "export KV_A=x",                    "KV_A",        std::nullopt},
    {"export name is set",             "export KV_A=x",                    "export KV_A", "x"},
    {"empty name skipped",             "=x\nKV_A=y",                       "KV_A",        "y"},
    {"no = skipped",                   "KV_A\nKV_B=y",                     "KV_A",        std::nullopt},
    {"first non-empty wins",           "KV_A=one\nKV_A=two",               "KV_A",        "one"},
    {"empty does not block",           "KV_A=\nKV_A=two",                  "KV_A",        "two"},
    {"empty value is set",             "KV_A=",                            "KV_A",        ""},
    {"CRLF like LF",                   "KV_A=x\r\nKV_B=y\r\n",             "KV_A",        "x"},
    {"CRLF after quotes",              "KV_A=\"x\"\r\n",                   "KV_A",        "x"},
    {"byte-order mark joins name",     bom + "KV_A=x",                     "KV_A",        std::nullopt},
    {"byte-order mark breaks comment", bom + "#KV_A=x",                    bom + "#KV_A", "x"},
    {"NUL line skipped",               std::string("KV_A=a\0b\nKV_B=c"sv), "KV_A",        std::nullopt},
    {"unicode space trimmed",          "KV_A=\xC2\xA0x\xE3\x80\x80",       "KV_A",        "x"},
    {"last line without LF",           "KV_B=1\nKV_A=end",                 "KV_A",        "end"},
  };
  // clang-format on
  for (const lineCase& row : cases) {
    SCOPED_TRACE(row.Note);
    const scopedTempDir dir;
    // `row.name` is listed too because one row sets a name that starts with a byte-order mark,
    // which the fixed names don't cover.
    const environmentGuard guard({"KV_A", "KV_B", "export KV_A", row.name});
    writeFile("vars", row.file);
    ASSERT_TRUE(loadEnvFile("vars"));
    EXPECT_EQ(variable(row.name.c_str()), row.value);
  }
}

TEST(envFile, fillsOnlyUnsetOrEmptyVariables) {
  const scopedTempDir dir;
  const environmentGuard guard({"KV_SET", "KV_EMPTY", "KV_NEW"});
  ::setenv("KV_SET", "process", 1);
  ::setenv("KV_EMPTY", "", 1);
  writeFile("vars", "KV_SET=file\nKV_EMPTY=file\nKV_NEW=\nKV_NEW=file\n");
  const result<std::vector<std::string>> loaded = loadEnvFile("vars");
  ASSERT_TRUE(loaded);
  // KV_SET keeps its value and is not listed. KV_NEW is assigned twice, first empty and then
  // "file", yet is listed once.
  EXPECT_EQ(loaded.value(), (std::vector<std::string>{"KV_EMPTY", "KV_NEW"}));
  EXPECT_EQ(variable("KV_SET"), "process");
  EXPECT_EQ(variable("KV_EMPTY"), "file");
}

TEST(envFile, boundsLineLength) {
  const scopedTempDir dir;
  const environmentGuard guard({"KV_A", "KV_B", "KV_C"});
  // Exactly at the limit: 5 bytes of "KV_B=", 65529 of value and the carriage return make 65535,
  // so the return counts towards the length although it is trimmed later.
  const std::string longest = "KV_B=" + std::string(maxEnvLineLength - 6, 'x') + "\r";
  writeFile("fits", "KV_A=1\n" + longest + "\n");
  ASSERT_TRUE(loadEnvFile("fits"));
  EXPECT_EQ(variable("KV_B")->size(), maxEnvLineLength - 6); // the CR is trimmed

  writeFile("long", "KV_C=1\n" + longest + "x\nKV_A=2\n");
  ::unsetenv("KV_A");
  const result<std::vector<std::string>> loaded = loadEnvFile("long");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "read long: line 2 is longer than 65535 bytes");
  EXPECT_EQ(variable("KV_C"), "1"); // applied before the failure
  EXPECT_EQ(variable("KV_A"), std::nullopt);
}

// Keeps what it is given, and refuses one name as a full environment would.
class recordingStore final : public variableStore {
public:
  // Empty counts as not filled, as in the process environment, so a later line may replace an
  // empty value.
  bool isFilled(const std::string& name) const override {
    const auto found = values.find(name);
    return found != values.end() && !found->second.empty();
  }
  result<void> set(const std::string& name, const std::string& value) override {
    if (name == "FULL") {
      // Returned before anything is stored. The parser puts the line number in front of this text.
      return failure{"setenv FULL: Cannot allocate memory"};
    }
    values[name] = value;
    return {};
  }

  std::map<std::string, std::string> values;
};

TEST(envFile, parsesPiecesWithTheGivenLineLimit) {
  recordingStore store;
  // The pieces join to "A=1", "B=12345\r" and "C=123456"; the last two are exactly 8 bytes, and
  // B's line spans three pieces.
  envFileParser parser(store, 8);
  // Lines of 8 bytes, a carriage return included, split across pieces.
  for (const std::string_view piece : {"A=1\nB", "=1234", "5\r\nC=12", "3456"}) {
    ASSERT_TRUE(parser.feed(piece));
  }
  // C has no line feed after it, so its line is only applied here.
  ASSERT_TRUE(parser.finish());
  EXPECT_EQ(store.values,
            (std::map<std::string, std::string>{{"A", "1"}, {"B", "12345"}, {"C", "123456"}}));

  envFileParser longLine(store, 8);
  // "E=1234567" is 9 bytes. Line numbers start again at 1 with a new parser, even on the same
  // store.
  const result<void> fed = longLine.feed("D=1\nE=1234567\n");
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), "line 2 is longer than 8 bytes");
  EXPECT_EQ(store.values.count("D"), 1u);
}

TEST(envFile, namesTheLineTheStoreRefused) {
  recordingStore store;
  envFileParser parser(store, maxEnvLineLength);
  const result<void> fed = parser.feed("A=1\nFULL=x\nB=2\n");
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), "line 2: setenv FULL: Cannot allocate memory");
  // B is missing because parsing stops at the refused line.
  EXPECT_EQ(store.values, (std::map<std::string, std::string>{{"A", "1"}}));

  envFileParser last(store, maxEnvLineLength);
  // Feeding succeeds since "FULL=x" is still an unfinished line; the refusal surfaces in `finish`.
  ASSERT_TRUE(last.feed("B=2\nFULL=x"));
  const result<void> finished = last.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "line 2: setenv FULL: Cannot allocate memory");
}

TEST(envFile, reportsOpenAndReadErrors) {
  const scopedTempDir dir;
  const result<std::vector<std::string>> missing = loadEnvFile("missing.env");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open missing.env: No such file or directory");

  std::filesystem::create_directory(".env");
  const result<std::vector<std::string>> directory = loadEnvFile(".env");
  ASSERT_FALSE(directory);
  // On Linux a directory can be opened for reading and only the read fails, hence "read" here and
  // "open" above.
  EXPECT_EQ(directory.error(), "read .env: Is a directory");
}

TEST(envFile, choosesTheFile) {
  const scopedTempDir dir;
  EXPECT_EQ(chooseEnvFile(""), std::nullopt);
  // A name given explicitly is returned although no such file was created; a missing one is left
  // for the load to report.
  EXPECT_EQ(chooseEnvFile("other"), "other");
  std::filesystem::create_directory(".env");
  // A directory called .env is chosen as well, so loading it gives an error instead of passing
  // silently as if there were none.
  EXPECT_EQ(chooseEnvFile(""), ".env");
}

} // namespace
} // namespace korvenna
