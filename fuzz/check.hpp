#pragma once

// Shared by the fuzz targets: an oracle failure aborts, which libFuzzer
// reports like a crash and saves the input that caused it.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzzing {

inline void check(bool holds, std::string_view what) {
  if (!holds) {
    std::fprintf(stderr, "oracle failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
}

// UTF-8 as the Unicode standard's table of well-formed byte sequences lists
// it, written apart from the library's decoder so that each checks the other.
struct utf8Char {
  std::size_t length; // 0: the byte at the position starts no well-formed sequence
  char32_t codePoint;
};

inline utf8Char wellFormedAt(std::string_view text, std::size_t at) {
  const auto byteAt = [&](std::size_t i) -> int {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : -1;
  };
  const auto within = [](int value, int low, int high) { return value >= low && value <= high; };
  struct row {
    int leadLow, leadHigh, secondLow, secondHigh;
    std::size_t length;
  };
  static constexpr row rows[] = {
      {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  const int lead = byteAt(0);
  for (const row& r : rows) {
    if (!within(lead, r.leadLow, r.leadHigh)) {
      continue;
    }
    if (r.length == 1) {
      return {1, static_cast<char32_t>(lead)};
    }
    if (!within(byteAt(1), r.secondLow, r.secondHigh)) {
      return {0, 0};
    }
    for (std::size_t i = 2; i < r.length; ++i) {
      if (!within(byteAt(i), 0x80, 0xBF)) {
        return {0, 0};
      }
    }
    static constexpr unsigned leadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t codePoint = static_cast<unsigned>(lead) & leadBits[r.length];
    for (std::size_t i = 1; i < r.length; ++i) {
      codePoint = (codePoint << 6) | (static_cast<unsigned>(byteAt(i)) & 0x3Fu);
    }
    return {r.length, codePoint};
  }
  return {0, 0};
}

// The characters with the Unicode White_Space property, listed one by one.
inline bool hasWhiteSpaceProperty(char32_t c) {
  static constexpr char32_t listed[] = {
      0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
  };
  for (const char32_t w : listed) {
    if (c == w) {
      return true;
    }
  }
  return false;
}

} // namespace fuzzing
