#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace korvenna {

// One step of UTF-8 decoding at `at`: the code point and the number of bytes
// it takes, or `length` 0 when the byte at `at` does not start a valid,
// shortest-form encoding of a scalar value (such a byte stands alone).
struct utf8Step {
  char32_t codePoint;
  std::size_t length;
};
utf8Step decodeUtf8(std::string_view text, std::size_t at) noexcept;

// True for the characters with the Unicode White_Space property.
bool isWhiteSpace(char32_t codePoint) noexcept;

// `text` without white space at either end; an invalid UTF-8 byte is never
// white space, so it stops the trimming.
std::string_view trim(std::string_view text) noexcept;

// `text` without the characters of `characters` at either end.
std::string_view trimCharacters(std::string_view text, std::string_view characters) noexcept;

// `value` as lower-case hexadecimal digits, as many as `out` holds.
void writeHex(unsigned value, std::span<char> out) noexcept;

// `text` in double quotes, with quotes and backslashes escaped and control,
// invalid or non-printable characters written as backslash escapes.
std::string quote(std::string_view text);

// `text` with every character that could drive a terminal written as a
// visible escape: C0 controls but tab, line feed and a carriage return right
// before a line feed; DEL; the C1 controls U+0080..U+009F; and the bytes
// 0x80..0x9F outside valid UTF-8, which some terminals take as C1 controls.
// Everything else, invalid UTF-8 included, is kept byte for byte.
std::string escapeControls(std::string_view text);
// The same, handed to `sink` in pieces of a bounded size, so that a long text
// is never held escaped whole.
void escapeControls(std::string_view text, const std::function<void(std::string_view)>& sink);

} // namespace korvenna
