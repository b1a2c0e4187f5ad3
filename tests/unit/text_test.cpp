#include "text.hpp"

#include <gtest/gtest.h>

namespace korvenna {
namespace {

struct trimCase {
  const char* Note;
  std::string_view input;
  std::string_view trimmed;
};

TEST(text, trimsUnicodeWhiteSpace) {
  using namespace std::string_view_literals;
  // clang-format off
  const trimCase cases[] = {
    // note                            input                                                   trimmed
    {"empty",                          "",                                                     ""},
    {"only ascii space",               " \t\n\v\f\r ",                                         ""},
    {"ascii both ends",                "  a b \r\n",                                           "a b"},
    {"next line U+0085",               "\xC2\x85" "a\xC2\x85",                                 "a"},
    {"no-break U+00A0",                "\xC2\xA0" "a",                                         "a"},
    {"ogham U+1680, en quad U+2000",   "\xE1\x9A\x80\xE2\x80\x80" "a",                         "a"},
    {"hair U+200A, U+2028, U+2029",    "a\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9",                "a"},
    {"U+202F, U+205F, U+3000",         "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80" "a\xE3\x80\x80", "a"},
    {"zero width U+200B is not space", "\xE2\x80\x8B" "a",                                     "\xE2\x80\x8B" "a"},
    {"invalid byte stops at start",    "\xFF a ",                                              "\xFF a"},
    {"invalid byte stops at end",      " a \xA0",                                              "a \xA0"},
    {"lone lead byte of U+00A0",       "a\xC2",                                                "a\xC2"},
    {"inner white space kept",         " a\n\nb ",                                             "a\n\nb"},
    {"NUL is not white space",         "\0 a"sv,                                               "\0 a"sv},
  };
  // clang-format on
  for (const trimCase& row : cases) {
    SCOPED_TRACE(row.Note);
    EXPECT_EQ(trim(row.input), row.trimmed);
  }
}

struct quoteCase {
  const char* Note;
  std::string_view input;
  std::string_view quoted;
};

TEST(text, quotesForDiagnostics) {
  // clang-format off
  const quoteCase cases[] = {
    // note                 input               quoted
    {"plain",               ".env",             R"(".env")"},
    {"quote and backslash", R"(a"b\c)",         R"("a\"b\\c")"},
    {"short escapes",       "\a\b\f\n\r\t\v",   R"("\a\b\f\n\r\t\v")"},
    {"other control",       "\x01\x1b\x7f",     R"("\x01\x1b\x7f")"},
    {"invalid UTF-8",       "a\xFF",            R"("a\xff")"},
    {"printable non-ASCII", "caf\xC3\xA9",      "\"caf\xC3\xA9\""},
    {"no-break space",      "\xC2\xA0",         R"("\u00a0")"},
    {"byte-order mark",     "\xEF\xBB\xBF",     R"("\ufeff")"},
    {"private use plane",   "\xF3\xB0\x80\x80", R"("\U000f0000")"},
  };
  // clang-format on
  for (const quoteCase& row : cases) {
    SCOPED_TRACE(row.Note);
    EXPECT_EQ(quote(row.input), row.quoted);
  }
}

TEST(text, rejectsOverlongAndSurrogateEncodings) {
  for (const std::string_view bad :
       {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    SCOPED_TRACE(quote(bad));
    EXPECT_EQ(decodeUtf8(bad, 0).length, 0u);
  }
  EXPECT_EQ(decodeUtf8("\xF4\x8F\xBF\xBF", 0).codePoint, 0x10FFFFu);
}

TEST(text, escapesTerminalControls) {
  using namespace std::string_view_literals;
  const struct {
    const char* Note;
    std::string_view input;
    std::string escaped;
  } cases[] = {
      // clang-format off
      // note                            input                          escaped
      {"plain text kept",                "plain {\"a\":1} \\",          "plain {\"a\":1} \\"},
      {"tab and line feed kept",         "a\tb\nc",                     "a\tb\nc"},
      {"CR before LF kept",              "a\r\nb",                      "a\r\nb"},
      {"lone CR escaped",                "a\rb",                        "a\\x0db"},
      {"ESC of a colour sequence",       "\x1b[31mred",                 "\\x1b[31mred"},
      {"BEL, NUL and DEL",               "\a\0\x7f"sv,                  "\\x07\\x00\\x7f"},
      {"C1 control U+009B",              "\xC2\x9B" "2J",               "\\u009b2J"},
      {"stray byte 0x9B",                "\x9B" "2J",                   "\\x9b2J"},
      {"other invalid bytes kept",       "caf\xE9",                     "caf\xE9"},
      {"non-ASCII text kept",            "gr\xC3\xBC\xC3\x9F",           "gr\xC3\xBC\xC3\x9F"},
      {"U+00A0 is not C1",               "\xC2\xA0",                    "\xC2\xA0"},
      // clang-format on
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Note);
    EXPECT_EQ(escapeControls(row.input), row.escaped);
  }
}

} // namespace
} // namespace korvenna
