#include "json.hpp"

#include "text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvenna {
namespace {

// The form of each ASCII byte inside a JSON string. Printable ASCII (DEL
// included) stands for itself, except the quote, the backslash and the
// characters unsafe when the JSON is embedded in HTML. An entry takes eight
// bytes, so that a form is stored with one fixed-size copy.
struct asciiForm {
  char text[7];
  std::uint8_t length;
};
static_assert(sizeof(asciiForm) == 8);

constexpr std::array<asciiForm, 128> asciiForms = [] {
  std::array<asciiForm, 128> forms{};
  constexpr char digits[] = "0123456789abcdef";
  for (unsigned c = 0; c < forms.size(); ++c) {
    asciiForm& form = forms[c];
    const auto shortForm = [&](char letter) {
      form.text[0] = '\\';
      form.text[1] = letter;
      form.length = 2;
    };
    switch (c) {
    case '"': shortForm('"'); break;
    case '\\': shortForm('\\'); break;
    case '\b': shortForm('b'); break;
    case '\f': shortForm('f'); break;
    case '\n': shortForm('n'); break;
    case '\r': shortForm('r'); break;
    case '\t': shortForm('t'); break;
    default:
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        const char unicode[] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 0xFu]};
        std::copy(std::begin(unicode), std::end(unicode), form.text);
        form.length = 6;
      } else {
        form.text[0] = static_cast<char>(c);
        form.length = 1;
      }
    }
  }
  return forms;
}();

// The form of the character at `at`: a pointer into `text` when it stands
// for itself.
struct charForm {
  const char* text;
  std::size_t length;
  std::size_t consumed;
};

charForm formAt(std::string_view text, std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    return {asciiForms[lead].text, asciiForms[lead].length, 1};
  }
  const utf8Step step = decodeUtf8(text, at);
  if (step.length == 0) {
    return {"\\ufffd", 6, 1};
  }
  if (step.codePoint == 0x2028) {
    return {"\\u2028", 6, 3};
  }
  if (step.codePoint == 0x2029) {
    return {"\\u2029", 6, 3};
  }
  return {text.data() + at, step.length, step.length};
}

// Whether the byte at `at` may start a multibyte sequence that goes on in
// the next piece. Four bytes decide any sequence, so closer to the end a
// non-ASCII byte waits for them.
bool cutAt(std::string_view text, std::size_t at, textEnd end) noexcept {
  return end == textEnd::More && static_cast<unsigned char>(text[at]) >= 0x80 &&
         text.size() - at < 4;
}

// Plain text is scanned a block at a time: SSE2 on x86-64, where it is part
// of the base instruction set, and eight bytes in a general-purpose
// register elsewhere. Both find the same first byte that needs a change.
#if defined(__SSE2__)
using block = __m128i;
constexpr std::size_t blockSize = 16;

block loadBlock(const char* from) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
}
void storeBlock(char* to, block bytes) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
}
unsigned maskOf(__m128i lanes) noexcept { return static_cast<unsigned>(_mm_movemask_epi8(lanes)); }

// A bit per byte that does not stand for itself. The signed comparison
// takes bytes from 0x80 up as negative, so it finds controls and non-ASCII
// bytes at once; setting one bit pairs '"' with '&' and '<' with '>'.
unsigned specialMask(block bytes) noexcept {
  const auto same = [](__m128i a, char c) { return _mm_cmpeq_epi8(a, _mm_set1_epi8(c)); };
  const __m128i below = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  const __m128i quoteOrAmpersand = same(_mm_or_si128(bytes, _mm_set1_epi8(0x04)), '&');
  const __m128i angle = same(_mm_or_si128(bytes, _mm_set1_epi8(0x02)), '>');
  return maskOf(_mm_or_si128(_mm_or_si128(below, same(bytes, '\\')),
                             _mm_or_si128(quoteOrAmpersand, angle)));
}

std::size_t firstSpecial(block bytes) noexcept {
  const unsigned mask = specialMask(bytes);
  return mask == 0 ? blockSize : static_cast<std::size_t>(std::countr_zero(mask));
}

// How much the ASCII bytes of `bytes` that `prefix` selects grow when
// escaped: a two-byte form adds one byte, a \u00XX form five.
std::size_t asciiGrowth(block bytes, unsigned prefix) noexcept {
  const auto same = [](__m128i a, char c) { return _mm_cmpeq_epi8(a, _mm_set1_epi8(c)); };
  const __m128i shortControl =
      _mm_andnot_si128(same(bytes, '\v'), _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(7)),
                                                        _mm_cmplt_epi8(bytes, _mm_set1_epi8(14))));
  const __m128i twoByte =
      _mm_or_si128(shortControl, _mm_or_si128(same(bytes, '"'), same(bytes, '\\')));
  const unsigned special = specialMask(bytes) & prefix;
  const unsigned shortForms = maskOf(twoByte) & prefix;
  return 5 * static_cast<std::size_t>(std::popcount(special)) -
         4 * static_cast<std::size_t>(std::popcount(shortForms));
}
#else
using block = std::uint64_t;
constexpr std::size_t blockSize = sizeof(block);

block loadBlock(const char* from) noexcept {
  block bytes;
  std::memcpy(&bytes, from, sizeof bytes);
  return bytes;
}
void storeBlock(char* to, block bytes) noexcept { std::memcpy(to, &bytes, sizeof bytes); }

// Sets the high bit of the bytes that do not stand for themselves. A borrow
// can also mark a byte above a marked one, never below it, so the lowest
// mark is exact.
std::size_t firstSpecial(block bytes) noexcept {
  if constexpr (std::endian::native == std::endian::big) {
    bytes = __builtin_bswap64(bytes);
  }
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highBits = 0x8080808080808080;
  const auto hasBelow = [](std::uint64_t v, std::uint64_t n) {
    return (v - ones * n) & ~v & highBits;
  };
  const auto hasByte = [&](unsigned char c) { return hasBelow(bytes ^ (ones * c), 1); };
  const std::uint64_t marks = (bytes & highBits) | hasBelow(bytes, 0x20) | hasByte('"') |
                              hasByte('\\') | hasByte('<') | hasByte('>') | hasByte('&');
  return marks == 0 ? blockSize : static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}
#endif

// Adds the size of the form of the character at `at` and returns the
// bytes it takes, or 0 when it may be cut.
std::size_t measureOne(std::string_view text, std::size_t at, textEnd end,
                       std::uint64_t& size) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    size += asciiForms[lead].length;
    return 1;
  }
  if (cutAt(text, at, end)) {
    return 0;
  }
  const charForm form = formAt(text, at);
  size += form.length;
  return form.consumed;
}

// Escapes as much of `text` as `out` holds whole characters of.
escapeProgress escapeInto(std::string_view text, textEnd end, std::span<char> out) noexcept {
  const char* in = text.data();
  char* to = out.data();
  const std::size_t length = text.size();
  const std::size_t room = out.size();
  std::size_t at = 0;
  std::size_t put = 0;
  for (;;) {
    // The block is stored whole before it is looked at: its plain prefix is
    // then in place, and what follows is overwritten.
    while (length - at >= blockSize && room - put >= blockSize) {
      const block bytes = loadBlock(in + at);
      storeBlock(to + put, bytes);
      const std::size_t plain = firstSpecial(bytes);
      at += plain;
      put += plain;
      if (plain < blockSize) {
        break;
      }
    }
    if (at == length) {
      break;
    }
    const auto lead = static_cast<unsigned char>(in[at]);
    if (lead < 0x80) {
      const asciiForm& form = asciiForms[lead];
      if (room - put < form.length) {
        break;
      }
      if (room - put >= sizeof form) {
        std::memcpy(to + put, &form, sizeof form);
      } else {
        std::memcpy(to + put, form.text, form.length);
      }
      put += form.length;
      ++at;
      continue;
    }
    if (cutAt(text, at, end)) {
      break;
    }
    const charForm form = formAt(text, at);
    if (room - put < form.length) {
      break;
    }
    std::memcpy(to + put, form.text, form.length);
    put += form.length;
    at += form.consumed;
  }
  return {at, put};
}

} // namespace

escapeProgress measureEscaped(std::string_view text, textEnd end) noexcept {
  const char* in = text.data();
  std::uint64_t size = 0;
  std::size_t at = 0;
  while (text.size() - at >= blockSize) {
    const block bytes = loadBlock(in + at);
#if defined(__SSE2__)
    // ASCII is counted a block at a time, escapes included.
    const unsigned nonAscii = maskOf(bytes);
    const std::size_t ascii =
        nonAscii == 0 ? blockSize : static_cast<std::size_t>(std::countr_zero(nonAscii));
    const unsigned prefix = ascii == blockSize ? 0xFFFFu : (1u << ascii) - 1;
    size += ascii + asciiGrowth(bytes, prefix);
    at += ascii;
    if (ascii == blockSize) {
      continue;
    }
#else
    const std::size_t plain = firstSpecial(bytes);
    size += plain;
    at += plain;
    if (plain == blockSize) {
      continue;
    }
#endif
    const std::size_t taken = measureOne(text, at, end, size);
    if (taken == 0) {
      return {at, static_cast<std::size_t>(size)};
    }
    at += taken;
  }
  while (at < text.size()) {
    const std::size_t taken = measureOne(text, at, end, size);
    if (taken == 0) {
      break;
    }
    at += taken;
  }
  return {at, static_cast<std::size_t>(size)};
}

escapeProgress jsonEscaper::write(std::string_view text, textEnd end,
                                  std::span<char> out) noexcept {
  std::size_t put = 0;
  if (holding()) {
    put = std::min(out.size(), heldEnd_ - heldStart_);
    std::memcpy(out.data(), held_ + heldStart_, put);
    heldStart_ += put;
    if (holding()) {
      return {0, put};
    }
  }
  const escapeProgress done = escapeInto(text, end, out.subspan(put));
  std::size_t at = done.Consumed;
  put += done.Produced;
  // Stopped with room left: the next form is longer than the room, unless
  // the character waits for the next piece.
  if (put < out.size() && at < text.size() && !cutAt(text, at, end)) {
    const charForm form = formAt(text, at);
    std::memcpy(held_, form.text, form.length);
    const std::size_t now = std::min(out.size() - put, form.length);
    std::memcpy(out.data() + put, held_, now);
    heldStart_ = now;
    heldEnd_ = form.length;
    put += now;
    at += form.consumed;
  }
  return {at, put};
}

requestBody::requestBody(std::span<const jsonField> fields) {
  pieces_.reserve(2 + 5 * fields.size());
  pieces_.push_back({"{", false, nullptr});
  for (const jsonField& field : fields) {
    pieces_.push_back({pieces_.size() == 1 ? "\"" : ",\"", false, nullptr});
    pieces_.push_back({field.Key, false, nullptr});
    pieces_.push_back({"\":\"", false, nullptr});
    pieces_.push_back({field.Value, true, field.Escaped});
    pieces_.push_back({"\"", false, nullptr});
  }
  pieces_.push_back({"}", false, nullptr});
  for (const piece& p : pieces_) {
    size_ += p.source    ? p.source->size()
             : p.escaped ? measureEscaped(p.text, textEnd::Final).Produced
                         : p.text.size();
  }
}

std::size_t requestBody::read(char* buffer, std::size_t capacity) noexcept {
  std::size_t filled = 0;
  while (filled < capacity && piece_ < pieces_.size()) {
    const piece& current = pieces_[piece_];
    if (current.source) {
      const std::size_t got = current.source->read(buffer + filled, capacity - filled);
      if (got == failed) {
        return failed;
      }
      filled += got;
      piece_ += got == 0 ? 1 : 0;
      continue;
    }
    const std::string_view rest = current.text.substr(offset_);
    if (rest.empty() && !escaper_.holding()) {
      ++piece_;
      offset_ = 0;
      continue;
    }
    if (current.escaped) {
      const escapeProgress done =
          escaper_.write(rest, textEnd::Final, {buffer + filled, capacity - filled});
      offset_ += done.Consumed;
      filled += done.Produced;
    } else {
      const std::size_t n = std::min(rest.size(), capacity - filled);
      std::memcpy(buffer + filled, rest.data(), n);
      offset_ += n;
      filled += n;
    }
  }
  return filled;
}

void requestBody::rewind() noexcept {
  piece_ = 0;
  offset_ = 0;
  escaper_.reset();
  for (const piece& p : pieces_) {
    if (p.source) {
      p.source->rewind();
    }
  }
}

} // namespace korvenna
