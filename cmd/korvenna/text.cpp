#include "text.hpp"

#include <array>

namespace korvenna {

utf8Step decodeUtf8(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    return {lead, 1};
  }
  std::size_t length = 0;
  char32_t codePoint = 0;
  char32_t smallest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1Fu, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0Fu, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07u, smallest = 0x10000;
  } else {
    return {0xFFFD, 0};
  }
  if (text.size() - at < length) {
    return {0xFFFD, 0};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0u) != 0x80u) {
      return {0xFFFD, 0};
    }
    codePoint = (codePoint << 6) | (next & 0x3Fu);
  }
  if (codePoint < smallest || codePoint > 0x10FFFF ||
      (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return {0xFFFD, 0};
  }
  return {codePoint, length};
}

bool isWhiteSpace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start < text.size()) {
    const utf8Step step = decodeUtf8(text, start);
    if (step.length == 0 || !isWhiteSpace(step.codePoint)) {
      break;
    }
    start += step.length;
  }
  // From the end: a white-space character is at most three bytes long, so
  // try each candidate start and check that it decodes to the very end.
  std::size_t end = text.size();
  while (end > start) {
    bool trimmed = false;
    for (std::size_t length = 1; length <= 3 && length <= end - start; ++length) {
      const utf8Step step = decodeUtf8(text.substr(0, end), end - length);
      if (step.length == length && isWhiteSpace(step.codePoint)) {
        end -= length;
        trimmed = true;
        break;
      }
    }
    if (!trimmed) {
      break;
    }
  }
  return text.substr(start, end - start);
}

std::string_view trimCharacters(std::string_view text, std::string_view characters) noexcept {
  const std::size_t start = text.find_first_not_of(characters);
  if (start == std::string_view::npos) {
    return {};
  }
  return text.substr(start, text.find_last_not_of(characters) - start + 1);
}

void writeHex(unsigned value, std::span<char> out) noexcept {
  constexpr char digits[] = "0123456789abcdef";
  for (auto at = out.rbegin(); at != out.rend(); ++at, value >>= 4) {
    *at = digits[value & 0xFu];
  }
}

namespace {

// Characters shown escaped: controls, format characters, separators other
// than the ASCII space, and private use. A diagnostic quotes paths, URLs and
// answers that someone else may have written; a character that shows
// nothing, or that reorders the text around it, would make the quoted text
// look like something else.
bool isPrintable(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    return false;
  }
  if (c != 0x20 && isWhiteSpace(c)) {
    return false;
  }
  // The format characters (general category Cf) and the private-use areas
  // (Co) of Unicode 15: the soft hyphen, the Arabic, Syriac and Kaithi number
  // and end-of-verse signs (0600-0605, 06DD, 070F, 08E2, 110BD, 110CD), the
  // Arabic letter mark, the Mongolian vowel separator, the zero-width
  // characters and direction marks (200B-200F), the bidirectional
  // embeddings, overrides and isolates (202A-202E, 2066-2069), the
  // invisible operators and deprecated format characters (2060-2064,
  // 206A-206F), the byte-order mark, the interlinear annotation marks, the
  // musical formatting controls (1D173-1D17A) and the tag characters
  // (E0001, E0020-E007F). A private-use character means nothing outside an
  // agreement between sender and reader.
  constexpr std::array<std::array<char32_t, 2>, 21> hidden{{
      {0x00AD, 0x00AD},     {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},     {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},
      {0x202A, 0x202E},     {0x2060, 0x2064},   {0x2066, 0x206F},   {0xE000, 0xF8FF},
      {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x1D173, 0x1D17A},   {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD},
      {0x100000, 0x10FFFD},
  }};
  for (const auto& range : hidden) {
    if (c >= range[0] && c <= range[1]) {
      return false;
    }
  }
  return true;
}

// A backslash, the escape letter and `digits` hexadecimal digits.
void appendHex(std::string& out, char letter, unsigned value, std::size_t digits) {
  out.push_back('\\');
  out.push_back(letter);
  const std::size_t at = out.size();
  out.resize(at + digits);
  writeHex(value, {out.data() + at, digits});
}

} // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t at = 0; at < text.size();) {
    const utf8Step step = decodeUtf8(text, at);
    if (step.length == 0) {
      appendHex(out, 'x', static_cast<unsigned char>(text[at]), 2);
      ++at;
      continue;
    }
    const char32_t c = step.codePoint;
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default:
      if (isPrintable(c)) {
        out.append(text.substr(at, step.length));
      } else if (c < 0x80) {
        appendHex(out, 'x', static_cast<unsigned>(c), 2);
      } else if (c <= 0xFFFF) {
        appendHex(out, 'u', static_cast<unsigned>(c), 4);
      } else {
        appendHex(out, 'U', static_cast<unsigned>(c), 8);
      }
    }
    at += step.length;
  }
  out.push_back('"');
  return out;
}

void escapeControls(std::string_view text, const std::function<void(std::string_view)>& sink) {
  constexpr std::size_t pieceSize = 64 * 1024;
  std::string out;
  out.reserve(pieceSize + 16);
  for (std::size_t at = 0; at < text.size();) {
    const utf8Step step = decodeUtf8(text, at);
    const auto byte = static_cast<unsigned char>(text[at]);
    if (step.length == 0) {
      if (byte <= 0x9F) {
        appendHex(out, 'x', byte, 2);
      } else {
        out.push_back(text[at]);
      }
      ++at;
    } else {
      const char32_t c = step.codePoint;
      const bool lineEnd = c == '\r' && at + 1 < text.size() && text[at + 1] == '\n';
      if (c == '\t' || c == '\n' || lineEnd || (c >= 0x20 && c < 0x7F) || c > 0x9F) {
        out.append(text.substr(at, step.length));
      } else if (c < 0x80) {
        appendHex(out, 'x', static_cast<unsigned>(c), 2);
      } else {
        appendHex(out, 'u', static_cast<unsigned>(c), 4);
      }
      at += step.length;
    }
    if (out.size() >= pieceSize) {
      sink(out);
      out.clear();
    }
  }
  if (!out.empty()) {
    sink(out);
  }
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escapeControls(text, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

} // namespace korvenna
