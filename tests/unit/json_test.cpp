#include "json.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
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

// Plain text is scanned a block at a time (8, 16 or 32 bytes): every byte that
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
    for (std::size_t at = 0; at <= 65; ++at) {
      SCOPED_TRACE(std::string(row.Note) + " at " + std::to_string(at));
      const std::string message =
          std::string(at, 'a') + std::string(row.message) + std::string(100 - at, 'b');
      EXPECT_EQ(bodyOf({{"message", message}}), "{\"message\":\"" + std::string(at, 'a') +
                                                    std::string(row.written) +
                                                    std::string(100 - at, 'b') + "\"}");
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
      std::string(30, 'a') + "\xF0\x9F\x93\xA6\"" + std::string(30, 'b') + "\xE2\x82\xAC<",
  };
  for (const std::string& text : texts) {
    const std::vector<jsonField> fields{{"m", text}};
    requestBody whole(fields);
    const std::string expected = readWhole(whole).substr(6); // after {"m":"
    for (const escapePath path : escapePaths()) {
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(testing::PrintToString(text) + " cut at " + std::to_string(cut) + " path " +
                     std::to_string(static_cast<int>(path)));
        const std::string_view first = std::string_view(text).substr(0, cut);
        std::string out(expected.size() + 8, '\0');
        jsonEscaper escaper(path);
        const escapeProgress one = escaper.write(first, textEnd::More, out);
        EXPECT_LE(first.size() - one.Consumed, 3u);
        const escapeProgress two =
            escaper.write(std::string_view(text).substr(one.Consumed), textEnd::Final,
                          std::span(out).subspan(one.Produced));
        EXPECT_EQ(out.substr(0, one.Produced + two.Produced) + "\"}", expected);

        const escapeProgress measured = measureEscaped(first, textEnd::More, path);
        EXPECT_EQ(measured.Consumed, one.Consumed);
        EXPECT_EQ(measured.Produced +
                      measureEscaped(std::string_view(text).substr(measured.Consumed),
                                     textEnd::Final, path)
                          .Produced,
                  expected.size() - 2);
      }
    }
  }
}

// The escaped form by the plain rule, one character at a time, written out
// apart from the escaper: what every block path must produce.
std::string referenceEscape(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    const char* shortForms = "\"\"\\\\\bb\ff\nn\rr\tt";
    const char* found = c == 0 ? nullptr : std::strchr(shortForms, c);
    if (c < 0x80) {
      if (found != nullptr && (found - shortForms) % 2 == 0) {
        out += '\\';
        out += found[1];
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        char unicode[8];
        std::snprintf(unicode, sizeof unicode, "\\u%04x", c);
        out += unicode;
      } else {
        out += static_cast<char>(c);
      }
      ++at;
      continue;
    }
    const utf8Step step = decodeUtf8(text, at);
    if (step.length == 0) {
      out += "\\ufffd";
      ++at;
    } else if (step.codePoint == 0x2028 || step.codePoint == 0x2029) {
      out += step.codePoint == 0x2028 ? "\\u2028" : "\\u2029";
      at += 3;
    } else {
      out.append(text.substr(at, step.length));
      at += step.length;
    }
  }
  return out;
}

// The tests below run every path in escapePaths: SSSE3 and AVX2 among them
// wherever the processor has them, so that neither is skipped unnoticed.
TEST(json, runsEveryPathTheMachineHas) {
  EXPECT_EQ(escapePaths().back(), defaultEscapePath());
#if defined(__x86_64__)
  const bool ssse3 = __builtin_cpu_supports("ssse3");
  EXPECT_EQ(escapePaths().size(), __builtin_cpu_supports("avx2") ? 4u : ssse3 ? 3u : 2u);
#endif
}

// Escapes `text` whole with room to spare, so that the block loops run to
// the end; the measured size must be the size written.
std::string escapedBy(escapePath path, std::string_view text) {
  const escapeProgress measured = measureEscaped(text, textEnd::Final, path);
  std::string out(6 * text.size() + 64, '\0');
  jsonEscaper escaper(path);
  const escapeProgress written = escaper.write(text, textEnd::Final, out);
  EXPECT_EQ(written.Consumed, text.size());
  EXPECT_EQ(measured.Consumed, text.size());
  EXPECT_EQ(measured.Produced, written.Produced);
  out.resize(written.Produced);
  return out;
}

std::string pathName(escapePath path) {
  switch (path) {
  case escapePath::Avx2: return "AVX2";
  case escapePath::Ssse3: return "SSSE3";
  case escapePath::Sse2: return "SSE2";
  default: return "words";
  }
}

// Each path alone, against the reference; the first difference is enough.
void expectEscapedAsReference(std::string_view text, const std::string& note) {
  const std::string expected = referenceEscape(text);
  for (const escapePath path : escapePaths()) {
    SCOPED_TRACE(note + ", " + pathName(path));
    const std::string escaped = escapedBy(path, text);
    if (escaped != expected) {
      const auto [differs, _] =
          std::mismatch(escaped.begin(), escaped.end(), expected.begin(), expected.end());
      ADD_FAILURE() << "escaped form differs at " << (differs - escaped.begin()) << " of "
                    << expected.size();
    }
  }
}

std::string encodeUtf8(char32_t c) {
  std::string out;
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

// Every byte value at every lane of two blocks of each path, and of the
// first two of the 128-byte groups that plain ASCII is measured in.
TEST(json, blockPathsEscapeEveryByteAnywhere) {
  for (unsigned c = 0; c < 256; ++c) {
    for (std::size_t at = 0; at <= 260; ++at) {
      const std::string text =
          std::string(at, 'a') + static_cast<char>(c) + std::string(300 - at, 'b');
      expectEscapedAsReference(text, "byte " + std::to_string(c) + " at " + std::to_string(at));
    }
  }
}

// Every character from U+0080 up (surrogates included, which UTF-8 cannot
// carry), shifted through every lane of a block, back to back.
TEST(json, blockPathsEscapeEveryMultibyteCharacter) {
  std::string all;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    all += encodeUtf8(c);
  }
  for (std::size_t shift = 0; shift < 32; ++shift) {
    expectEscapedAsReference(std::string(shift, 'a') + all, "shift " + std::to_string(shift));
  }
}

// Every byte from 0x80 up, followed by bytes at the edges of the ranges
// UTF-8 gives a second, third and fourth byte, at every lane of a block:
// the malformed, truncated, overlong and out-of-range forms among them.
TEST(json, blockPathsEscapeEveryLeadAndFollower) {
  const unsigned char followers[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                     0xA0, 0xA8, 0xBF, 0xC0, 0xC2, 0xE0, 0xFF};
  for (unsigned lead = 0x80; lead < 256; ++lead) {
    for (const unsigned char second : followers) {
      for (const unsigned char third : followers) {
        for (const unsigned fourth : {0x41u, 0x80u, 0xBFu}) {
          const std::string text = std::string(33, 'a') + static_cast<char>(lead) +
                                   static_cast<char>(second) + static_cast<char>(third) +
                                   static_cast<char>(fourth) + std::string(32, 'b');
          for (std::size_t at = 0; at <= 33; ++at) {
            expectEscapedAsReference(std::string_view(text).substr(33 - at),
                                     "bytes " + std::to_string(lead) + " " +
                                         std::to_string(second) + " " + std::to_string(third) +
                                         " " + std::to_string(fourth) + " at " +
                                         std::to_string(at));
          }
        }
      }
    }
  }
}

// The vector paths sum the growth of ASCII blocks in byte lanes, a bounded
// number of 16- or 32-byte blocks at a time: lengths across that bound and
// its multiples.
TEST(json, blockPathsMeasureLongRunsOfEscapes) {
  for (const char c : {'\0', '<', '\n', '"', '\v'}) {
    const std::string expectedForm = referenceEscape(std::string(1, c));
    for (const std::size_t blocks : {50u, 51u, 52u, 102u, 103u, 104u, 204u, 205u, 206u}) {
      for (const std::size_t extra : {0u, 1u, 15u, 16u, 17u}) {
        const std::size_t length = blocks * 16 + extra;
        const std::string text(length, c);
        for (const escapePath path : escapePaths()) {
          SCOPED_TRACE(std::to_string(static_cast<unsigned>(c)) + " x " + std::to_string(length) +
                       ", " + pathName(path));
          EXPECT_EQ(measureEscaped(text, textEnd::Final, path).Produced,
                    length * expectedForm.size());
          EXPECT_EQ(escapedBy(path, text).size(), length * expectedForm.size());
        }
      }
    }
  }
}

// `text` escaped on `path` into a buffer of `room` bytes, handed over in
// turn; what is left goes in front of the next.
std::string escapedThrough(escapePath path, std::string_view text, std::size_t room) {
  jsonEscaper escaper(path);
  std::string escaped;
  std::string buffer(room, '\0');
  while (!text.empty() || escaper.holding()) {
    const escapeProgress done = escaper.write(text, textEnd::Final, buffer);
    text.remove_prefix(done.Consumed);
    escaped.append(buffer, 0, done.Produced);
  }
  return escaped;
}

// Multibyte text with escaped ASCII bytes, separators and malformed bytes
// mixed in, in every density: escaped whole, measured, and escaped into
// buffers small enough to cut escapes and leave the block loops short of
// room.
TEST(json, blockPathsEscapeMixedText) {
  const char* const pieces[] = {"a",
                                " ",
                                "\n",
                                "\"",
                                "<",
                                "\x01",
                                "\xC3\xA9",
                                "\xE2\x82\xAC",
                                "\xE7\xA3\x81",
                                "\xF0\x9F\x93\xA6",
                                "\xE2\x80\xA8",
                                "\xFF",
                                "\xC3",
                                "\xED\xA0\x80"};
  std::minstd_rand random(7);
  for (const unsigned variety : {2u, 4u, 8u, 11u, 14u}) {
    for (int round = 0; round < 20; ++round) {
      std::string text;
      while (text.size() < 300) {
        text += pieces[random() % variety];
      }
      const std::string expected = referenceEscape(text);
      expectEscapedAsReference(text, "variety " + std::to_string(variety));
      for (const escapePath path : escapePaths()) {
        for (const std::size_t room : {7u, 40u, 97u, 300u}) {
          SCOPED_TRACE(pathName(path) + " in pieces of " + std::to_string(room));
          EXPECT_EQ(escapedThrough(path, text, room), expected);
        }
      }
    }
  }
}

// Plain multibyte text of characters of every length, so that a run of
// blocks starts at its first byte and the blocks after the first are
// judged by the bytes before them. Its 17 bytes repeat across block edges
// at every offset.
std::string plainMultibyte(std::size_t length) {
  const char* const characters[] = {
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x93\xA6", "a", "\xD0\xB4", "\xE7\xA3\x81", " ", "b"};
  std::string text;
  for (std::size_t i = 0; text.size() < length; ++i) {
    text += characters[i % std::size(characters)];
  }
  return text;
}

// Every byte from 0x80 up with the followers of the test above, inside
// plain multibyte text, where a block that follows plain text meets it: at
// the block's first and last lanes, and leaving a character open across
// its end.
TEST(json, blockPathsEscapeEveryLeadAndFollowerAfterPlainText) {
  const unsigned char followers[] = {0x00, 0x41, 0x80, 0x8F, 0x90, 0x9F,
                                     0xA0, 0xA8, 0xBF, 0xC2, 0xE0, 0xFF};
  const std::string after = plainMultibyte(40);
  for (const std::size_t at : {33u, 36u, 62u, 64u, 65u, 93u, 94u, 95u}) {
    const std::string before = plainMultibyte(at);
    for (unsigned lead = 0x80; lead < 256; ++lead) {
      for (const unsigned char second : followers) {
        for (const unsigned char third : followers) {
          for (const unsigned fourth : {0x41u, 0x80u, 0xBFu}) {
            const std::string text = before + static_cast<char>(lead) + static_cast<char>(second) +
                                     static_cast<char>(third) + static_cast<char>(fourth) + after;
            expectEscapedAsReference(
                text, "bytes " + std::to_string(lead) + " " + std::to_string(second) + " " +
                          std::to_string(third) + " " + std::to_string(fourth) + " after " +
                          std::to_string(before.size()));
          }
        }
      }
    }
  }
}

// One character that stops a run, at every offset of long plain multibyte
// text that starts at each lane of a character: escaped whole, and into buffers small enough to
// leave the blocks short of room.
TEST(json, blockPathsEscapeOneStopInPlainText) {
  const char* const stops[] = {
      "\n",          "\"",   "<",    "\x01",         "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xFF",        "\xC3", "\x80", "\xED\xA0\x80", "\xE0\x80\xAF", "\xF4\x90\x80\x80",
      "\xF0\x9F\x93"};
  for (const std::size_t shift : {0u, 1u, 2u, 3u}) {
    const std::string plain = std::string(shift, 'a') + plainMultibyte(200);
    for (const char* stop : stops) {
      for (std::size_t at = 0; at < 140; ++at) {
        std::string text = plain.substr(0, at) + stop + plain.substr(at);
        expectEscapedAsReference(text, "stop " + std::to_string(static_cast<unsigned char>(*stop)) +
                                           " at " + std::to_string(at));
        const std::string expected = referenceEscape(text);
        for (const escapePath path : escapePaths()) {
          for (const std::size_t room : {40u, 70u, 130u}) {
            SCOPED_TRACE(pathName(path) + " at " + std::to_string(at) + " in pieces of " +
                         std::to_string(room));
            EXPECT_EQ(escapedThrough(path, text, room), expected);
          }
        }
      }
    }
  }
}

// Measuring up to `stop` ends between characters at most a group of
// blocks past it, with the size of the escaped form of what it consumed.
void expectMeasuredUpTo(std::string_view text, std::size_t stop, escapePath path) {
  const escapeProgress measured = measureEscaped(text, textEnd::Final, stop, path);
  ASSERT_GE(measured.Consumed, std::min(stop, text.size()));
  ASSERT_LT(measured.Consumed, stop + 256);
  const std::string_view before = text.substr(0, measured.Consumed);
  ASSERT_EQ(measured.Produced, referenceEscape(before).size());
  ASSERT_EQ(referenceEscape(before) + referenceEscape(text.substr(measured.Consumed)),
            referenceEscape(text));
}

// Measuring and escaping judge a run of plain text 128 bytes at a time
// once the run has gone on that long, looking for the separators only where
// their lead byte stands: one stop of each kind anywhere in the first
// groups, in text with that lead byte (the euro sign) and in text without
// it, measured whole and up to a point the stop passes, and escaped. The
// last, U+10FFFF, stands for itself, but the word scanner's automaton
// leaves it to the lane tests.
TEST(json, blockPathsTakeOneStopInLongPlainText) {
  const char* const stops[] = {"\n",           "\"",           "\x01",         "\xE2\x80\xA8",
                               "\xE2\x80\xA9", "\xE2\x80\x94", "\xFF",         "\xC3",
                               "\x80",         "\xED\xA0\x80", "\xE0\x80\xAF", "\xF4\x90\x80\x80",
                               "\xF0\x9F\x93", "\xE2\x80",     "\xC3\xA9\xA9", "\xF4\x8F\xBF\xBF"};
  std::string withoutLead;
  while (withoutLead.size() < 700) {
    withoutLead += "\xD0\xB4\xD0\xB8\xD1\x81\xD0\xBA \xE7\xA3\x81\xE7\x9B\x98 \xF0\x9F\x93\xA6 ";
  }
  for (const std::string& plain : {plainMultibyte(700), withoutLead}) {
    for (const std::size_t shift : {0u, 1u, 2u, 3u}) {
      const std::string shifted = std::string(shift, 'a') + plain;
      for (const char* stop : stops) {
        for (std::size_t at = 0; at < 420; ++at) {
          const std::string text = shifted.substr(0, at) + stop + shifted.substr(at);
          const std::string expected = referenceEscape(text);
          for (const escapePath path : escapePaths()) {
            SCOPED_TRACE(pathName(path) + ": stop " +
                         std::to_string(static_cast<unsigned char>(*stop)) + " at " +
                         std::to_string(at) + " after " + std::to_string(shift));
            const escapeProgress measured = measureEscaped(text, textEnd::Final, path);
            ASSERT_EQ(measured.Consumed, text.size());
            ASSERT_EQ(measured.Produced, expected.size());
            // Up to a fixed point, with the stop before it, on it and past it.
            expectMeasuredUpTo(text, 200, path);
            ASSERT_EQ(escapedBy(path, text), expected);
          }
        }
      }
    }
  }
}

// Raw bytes handed out a chunk at a time, as a file is read: each window
// holds what the last one left unconsumed and, when that is under 4 bytes,
// the next chunk.
class chunkedText final : public rawSource {
public:
  chunkedText(std::string_view text, std::size_t chunk) : text_(text), chunk_(chunk) {}
  std::uint64_t length() const noexcept override { return text_.size(); }
  result<rawPiece> window() noexcept override {
    if (end_ - at_ < 4 && end_ < text_.size()) {
      end_ = std::min(text_.size(), end_ + chunk_);
    }
    return rawPiece{text_.substr(at_, end_ - at_), end_ == text_.size()};
  }
  void consume(std::size_t count) noexcept override { at_ += count; }
  void rewind() noexcept override { at_ = end_ = 0; }
  bool immutable() const noexcept override { return true; }

private:
  std::string_view text_;
  std::size_t chunk_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

// The stretches with nothing to escape are copied on the second pass rather
// than scanned again; the escaper takes over where they end. Every kind of
// character that ends or starts a stretch, placed on either side of the
// grain at which the first pass finds them, must come out as the reference
// has it, in windows and buffers of any size, on every pass.
TEST(json, escapedSourceCopiesPlainStretchesExactly) {
  const char* const probes[] = {
      "<", "\xE2\x82\xAC", "\xE2", "\xF0\x9F\x93\xA6", "\xE2\x80\xA8", "\xF0\x9F"};
  constexpr std::size_t grain = 4096;
  for (const char* probe : probes) {
    for (std::size_t shift = 0; shift <= 8; ++shift) {
      // Runs of plain multibyte text with the probe a few bytes before each
      // edge of the grain; a run without one between the second and third.
      std::string text;
      for (const std::size_t edge : {grain, 2 * grain, 4 * grain}) {
        while (text.size() + 2 <= edge - 4) {
          text += text.size() % 5 == 0 ? "\xD0\xB4" : "a";
        }
        text += std::string(edge - 4 - text.size() + shift, 'b') + probe;
      }
      text += "\xE7\xA3\x81 end";
      const std::string expected = referenceEscape(text);
      for (const std::size_t chunk : {5u, 4099u, 65536u}) {
        chunkedText raw(text, chunk);
        result<escapedSource> measured = escapedSource::measure(raw);
        ASSERT_TRUE(measured);
        escapedSource& escaped = measured.value();
        ASSERT_EQ(escaped.size(), expected.size());
        for (const std::size_t room : {7u, 65536u}) {
          SCOPED_TRACE(testing::PrintToString(std::string(probe)) + " shifted " +
                       std::to_string(shift) + ", chunks of " + std::to_string(chunk) +
                       ", reads of " + std::to_string(room));
          escaped.rewind();
          std::string out;
          std::string buffer(room, '\0');
          while (const std::size_t n = escaped.read(buffer.data(), room)) {
            ASSERT_NE(n, byteSource::failed) << escaped.failureCause();
            out.append(buffer, 0, n);
          }
          const auto differ =
              std::mismatch(out.begin(), out.end(), expected.begin(), expected.end());
          EXPECT_TRUE(out == expected) << "first difference at byte " << differ.first - out.begin();
        }
      }
    }
  }
}

// A source that promises nothing about later passes, as a file does, and
// hands out other bytes of the same length after the first pass, a change
// no check of its own caught.
class rewrittenText final : public rawSource {
public:
  rewrittenText(std::string_view first, std::string_view later) : text_(first), later_(later) {}
  std::uint64_t length() const noexcept override { return text_.size(); }
  result<rawPiece> window() noexcept override { return rawPiece{text_.substr(at_), true}; }
  void consume(std::size_t count) noexcept override { at_ += count; }
  // The first pass starts with a rewind too.
  void rewind() noexcept override {
    at_ = 0;
    if (++rewinds_ > 1) {
      text_ = later_;
    }
  }

private:
  std::string_view text_;
  std::string_view later_;
  std::size_t at_ = 0;
  int rewinds_ = 0;
};

// Such a source's bytes are escaped on every pass: a quote that appears
// after the first one goes out escaped, and the body then fails to match
// its length, instead of leaving the JSON string.
TEST(json, escapedSourceEscapesAChangingSourceOnEveryPass) {
  const std::string first(100, 'a');
  std::string later = first;
  later[50] = '"';
  rewrittenText raw(first, later);
  result<escapedSource> measured = escapedSource::measure(raw);
  ASSERT_TRUE(measured);
  escapedSource& escaped = measured.value();
  ASSERT_EQ(escaped.size(), first.size());
  escaped.rewind();
  std::string buffer(256, '\0');
  EXPECT_EQ(escaped.read(buffer.data(), buffer.size()), byteSource::failed);
  EXPECT_EQ(escaped.failureCause(), "the message changed while it was sent");
}

// Random multibyte text with rare malformed, separator and escaped bytes
// inserted anywhere (inside characters too), each path against the
// reference and against the others: measured whole and in two pieces,
// escaped whole, into small buffers, and in two pieces. The text and the
// buffers are allocated to their exact size, so that a read or write past
// either is caught by the address sanitizer.
std::string escapedExactly(escapePath path, std::string_view text, std::size_t room, textEnd end,
                           std::size_t& consumed) {
  jsonEscaper escaper(path);
  std::string escaped;
  const auto buffer = std::make_unique<char[]>(room);
  consumed = 0;
  for (int calls = 0; calls < 100000; ++calls) {
    const escapeProgress done =
        escaper.write(text.substr(consumed), end, std::span<char>(buffer.get(), room));
    consumed += done.Consumed;
    escaped.append(buffer.get(), done.Produced);
    if (done.Consumed == 0 && done.Produced == 0 && !escaper.holding()) {
      break;
    }
  }
  return escaped;
}

std::string randomText(std::mt19937& random) {
  const char* const valid[] = {"a",
                               " ",
                               "z",
                               "\x7f",
                               "\xC2\x80",
                               "\xDF\xBF",
                               "\xC3\xA9",
                               "\xE0\xA0\x80",
                               "\xE2\x82\xAC",
                               "\xE2\x80\xA7",
                               "\xE2\x80\xAA",
                               "\xED\x9F\xBF",
                               "\xEE\x80\x80",
                               "\xEF\xBF\xBF",
                               "\xF0\x90\x80\x80",
                               "\xF0\x9F\x93\xA6",
                               "\xF3\xBF\xBF\xBF",
                               "\xF4\x8F\xBF\xBF"};
  const char* const special[] = {"\"",
                                 "\\",
                                 "<",
                                 ">",
                                 "&",
                                 "\n",
                                 "\t",
                                 "",
                                 "\x1f",
                                 "\xE2\x80\xA8",
                                 "\xE2\x80\xA9",
                                 "\x80",
                                 "\xBF",
                                 "\xC0",
                                 "\xC1",
                                 "\xC2",
                                 "\xE0",
                                 "\xE2",
                                 "\xE2\x80",
                                 "\xED",
                                 "\xF0",
                                 "\xF0\x9F\x93",
                                 "\xF4",
                                 "\xF5",
                                 "\xFF",
                                 "\xED\xA0\x80",
                                 "\xE0\x80\xAF",
                                 "\xF0\x80\x80\x80",
                                 "\xF4\x90\x80\x80"};
  // Now and then long enough for many groups of blocks in a row, and for
  // their warm-up to grow.
  const std::size_t longest = random() % 64 == 0 ? 20000 : 400;
  const std::size_t length = std::uniform_int_distribution<std::size_t>(0, longest)(random);
  const unsigned rarity = std::uniform_int_distribution<unsigned>(0, 3)(random);
  const unsigned odds[] = {0, 8, 40, 300};
  const bool asciiHeavy = random() % 4 == 0;
  std::string text;
  while (text.size() < length) {
    const unsigned roll = static_cast<unsigned>(random());
    if (odds[rarity] != 0 && roll % odds[rarity] == 0) {
      const char* s = special[random() % std::size(special)];
      text += *s == '\0' ? std::string(1, '\0') : std::string(s);
    } else if (asciiHeavy && roll % 3 != 0) {
      text += static_cast<char>('a' + random() % 26);
    } else {
      text += valid[random() % std::size(valid)];
    }
  }
  text.resize(length);
  // Rare raw bytes at random positions, which may land inside characters.
  for (unsigned n = static_cast<unsigned>(random() % 3); rarity != 0 && n > 0 && !text.empty();
       --n) {
    text[random() % text.size()] = static_cast<char>(random() % 256);
  }
  return text;
}

TEST(json, blockPathsAgreeOnRandomText) {
  std::mt19937 random(20261218);
  for (int n = 0; n < 30000; ++n) {
    const std::string source = randomText(random);
    // The text exactly sized on the heap.
    const auto owned = std::make_unique<char[]>(source.size());
    std::memcpy(owned.get(), source.data(), source.size());
    const std::string_view text(owned.get(), source.size());
    const std::string expected = referenceEscape(text);
    const std::size_t cut = source.empty() ? 0 : random() % (source.size() + 1);
    const std::size_t room = 1 + random() % 300;
    SCOPED_TRACE(testing::PrintToString(source) + " room " + std::to_string(room) + " cut " +
                 std::to_string(cut));
    std::vector<std::size_t> firstConsumed;
    for (const escapePath path : escapePaths()) {
      SCOPED_TRACE(pathName(path));
      const escapeProgress measured = measureEscaped(text, textEnd::Final, path);
      ASSERT_EQ(measured.Consumed, text.size());
      ASSERT_EQ(measured.Produced, expected.size());
      expectMeasuredUpTo(text, cut, path);
      std::size_t consumed = 0;
      ASSERT_EQ(escapedExactly(path, text, expected.size(), textEnd::Final, consumed), expected);
      ASSERT_EQ(consumed, text.size());
      ASSERT_EQ(escapedExactly(path, text, room, textEnd::Final, consumed), expected);
      ASSERT_EQ(consumed, text.size());
      // In two pieces, the first with more to come.
      const std::string_view first = text.substr(0, cut);
      const auto firstOwned = std::make_unique<char[]>(cut);
      std::memcpy(firstOwned.get(), first.data(), cut);
      const std::string_view firstExact(firstOwned.get(), cut);
      const escapeProgress measuredFirst = measureEscaped(firstExact, textEnd::More, path);
      std::string escaped = escapedExactly(path, firstExact, room, textEnd::More, consumed);
      ASSERT_EQ(consumed, measuredFirst.Consumed);
      ASSERT_EQ(escaped.size(), measuredFirst.Produced);
      ASSERT_LE(cut - consumed, 3u);
      firstConsumed.push_back(consumed);
      const std::string_view rest = text.substr(consumed);
      const escapeProgress measuredRest = measureEscaped(rest, textEnd::Final, path);
      std::size_t restConsumed = 0;
      escaped += escapedExactly(path, rest, room, textEnd::Final, restConsumed);
      ASSERT_EQ(restConsumed, rest.size());
      ASSERT_EQ(escaped, expected);
      ASSERT_EQ(measuredFirst.Produced + measuredRest.Produced, expected.size());
    }
    ASSERT_TRUE(std::ranges::all_of(firstConsumed,
                                    [&](std::size_t c) { return c == firstConsumed.front(); }));
  }
}

} // namespace
} // namespace korvenna
