#include "json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvenna {
namespace {

// Read with room to spare, as libcurl's buffer usually has.
std::string readWhole(requestBody& body) {
  std::string text(body.size() + 256, '\0');
  EXPECT_EQ(body.read(text.data(), text.size()), body.size());
  text.resize(body.size());
  char more;
  EXPECT_EQ(body.read(&more, 1), 0u);
  return text;
}

std::string bodyOf(std::initializer_list<jsonField> fields) {
  requestBody body(std::span<const jsonField>(fields.begin(), fields.size()));
  return readWhole(body);
}

struct escapeCase {
  const char* Note;
  std::string_view message;
  std::string_view written;
};

TEST(json, escapesMessages) {
  using namespace std::string_view_literals;
  // clang-format off
  const escapeCase cases[] = {
    // note                           message                         written
    {"plain",                         "Disk full",                    "Disk full"},
    {"quote and backslash",           R"(a"b\c)",                     R"(a\"b\\c)"},
    {"short escapes",                 "\b\f\n\r\t",                   R"(\b\f\n\r\t)"},
    {"other controls",                "\x01\x1b\x1f\x7f"sv,           "\\u0001\\u001b\\u001f\x7f"sv},
    {"NUL",                           "a\0b"sv,                       R"(a\u0000b)"},
    {"html characters",               "<a>&",                         R"(\u003ca\u003e\u0026)"},
    {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9",     R"(\u2028\u2029)"},
    {"non-ASCII as UTF-8",            "caf\xC3\xA9 \xF0\x9F\x93\xA6", "caf\xC3\xA9 \xF0\x9F\x93\xA6"},
    {"each invalid byte",             "a\xFF\xFE" "b",                R"(a\ufffd\ufffdb)"},
    {"truncated sequence",            "\xE2\x82",                     R"(\ufffd\ufffd)"},
    {"overlong slash",                "\xC0\xAF",                     R"(\ufffd\ufffd)"},
    {"surrogate half",                "\xED\xA0\x80",                 R"(\ufffd\ufffd\ufffd)"},
    {"U+FFFD itself",                 "\xEF\xBF\xBD",                 "\xEF\xBF\xBD"},
  };
  // clang-format on
  for (const escapeCase& row : cases) {
    SCOPED_TRACE(row.Note);
    EXPECT_EQ(bodyOf({{"message", row.message}}),
              "{\"message\":\"" + std::string(row.written) + "\"}");
  }
}

TEST(json, writesFieldsInTheOrderGiven) {
  EXPECT_EQ(bodyOf({{"b", "1"}, {"a", ""}, {"c", "<"}}), R"({"b":"1","a":"","c":"\u003c"})");
  EXPECT_EQ(bodyOf({}), "{}");
}

// Plain text is scanned a block at a time (8 or 16 bytes): every byte that
// needs a change must still be found wherever it sits in a long plain run,
// on either side of a block's edge.
TEST(json, findsEscapesAnywhereInLongPlainRuns) {
  using namespace std::string_view_literals;
  // clang-format off
  const escapeCase cases[] = {
    // note            message     written
    {"quote",          "\"",       R"(\")"},
    {"backslash",      "\\",       R"(\\)"},
    {"less than",      "<",        R"(\u003c)"},
    {"greater than",   ">",        R"(\u003e)"},
    {"ampersand",      "&",        R"(\u0026)"},
    {"NUL",            "\0"sv,     R"(\u0000)"},
    {"unit separator", "\x1f",     R"(\u001f)"},
    {"DEL stays",      "\x7f",     "\x7f"},
    {"space stays",    " ",        " "},
    {"UTF-8",          "\xC3\xA9", "\xC3\xA9"},
    {"invalid byte",   "\xFF",     R"(\ufffd)"},
  };
  // clang-format on
  for (const escapeCase& row : cases) {
    for (std::size_t at = 0; at <= 33; ++at) {
      SCOPED_TRACE(std::string(row.Note) + " at " + std::to_string(at));
      const std::string message =
          std::string(at, 'a') + std::string(row.message) + std::string(60 - at, 'b');
      EXPECT_EQ(bodyOf({{"message", message}}), "{\"message\":\"" + std::string(at, 'a') +
                                                    std::string(row.written) +
                                                    std::string(60 - at, 'b') + "\"}");
    }
  }
}

TEST(json, streamsTheSameBytesInAnyChunkSize) {
  const std::string message = "x<\xE2\x80\xA8y\xFF\"z\n" + std::string(100, 'a') + "&";
  const std::vector<jsonField> fields{{"service", "svc"}, {"message", message}, {"x", "\"\\"}};
  requestBody body(fields);
  const std::string whole = readWhole(body);
  for (const std::size_t chunk : {1u, 2u, 3u, 5u, 7u, 64u}) {
    SCOPED_TRACE(chunk);
    body.rewind();
    std::string streamed;
    std::string buffer(chunk, '\0');
    while (const std::size_t n = body.read(buffer.data(), chunk)) {
      streamed.append(buffer, 0, n);
    }
    EXPECT_EQ(streamed, whole);
  }
}

// A text handed over in two pieces, cut anywhere (inside a multibyte
// sequence too), escapes and measures as the whole does; what a piece
// leaves unconsumed goes in front of the next one.
TEST(json, escapesTextGivenInPieces) {
  const std::string texts[] = {
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xA6 \xE2\x80\xA8!",
      "\xC3\xC3\xA9\xE2\x82\xF0\x9F\x93\xFF\xED\xA0\x80\xF4\x90\x80\x80",
      std::string(14, 'a') + "\xF0\x9F\x93\xA6\"" + std::string(14, 'b') + "\xE2\x82\xAC<",
  };
  for (const std::string& text : texts) {
    const std::vector<jsonField> fields{{"m", text}};
    requestBody whole(fields);
    const std::string expected = readWhole(whole).substr(6); // after {"m":"
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      SCOPED_TRACE(testing::PrintToString(text) + " cut at " + std::to_string(cut));
      const std::string_view first = std::string_view(text).substr(0, cut);
      std::string out(expected.size() + 8, '\0');
      jsonEscaper escaper;
      const escapeProgress one = escaper.write(first, textEnd::More, out);
      EXPECT_LE(first.size() - one.Consumed, 3u);
      const escapeProgress two = escaper.write(std::string_view(text).substr(one.Consumed),
                                               textEnd::Final, std::span(out).subspan(one.Produced));
      EXPECT_EQ(out.substr(0, one.Produced + two.Produced) + "\"}", expected);

      const escapeProgress measured = measureEscaped(first, textEnd::More);
      EXPECT_EQ(measured.Consumed, one.Consumed);
      EXPECT_EQ(measured.Produced +
                    measureEscaped(std::string_view(text).substr(measured.Consumed), textEnd::Final)
                        .Produced,
                expected.size() - 2);
    }
  }
}

} // namespace
} // namespace korvenna
