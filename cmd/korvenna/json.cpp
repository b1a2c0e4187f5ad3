#include "json.hpp"

#include "text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

// 16-byte SSE2 blocks on x86-64; 8-byte words elsewhere, or when the build
// asks for them so that their tests run on x86-64 too.
#if defined(__SSE2__) && !defined(KORVENNA_PORTABLE_ESCAPE)
#define KORVENNA_ESCAPE_SSE2 1
#include <emmintrin.h>
#else
#define KORVENNA_ESCAPE_SSE2 0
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
// for itself. At least `readable` bytes can be read at `text`, so that
// short forms are copied with fixed-size moves.
struct charForm {
  const char* text;
  std::size_t length;
  std::size_t consumed;
  std::size_t readable;
};

constexpr char replacementForm[8] = "\\ufffd";
constexpr char lineSeparatorForm[8] = "\\u2028";
constexpr char paragraphSeparatorForm[8] = "\\u2029";

charForm formAt(std::string_view text, std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    return {asciiForms[lead].text, asciiForms[lead].length, 1, sizeof(asciiForm)};
  }
  const utf8Step step = decodeUtf8(text, at);
  if (step.length == 0) {
    return {replacementForm, 6, 1, 8};
  }
  if (step.codePoint == 0x2028) {
    return {lineSeparatorForm, 6, 3, 8};
  }
  if (step.codePoint == 0x2029) {
    return {paragraphSeparatorForm, 6, 3, 8};
  }
  return {text.data() + at, step.length, step.length, text.size() - at};
}

// Copies `form` to `to`, which has room for `room` bytes.
void copyForm(char* to, std::size_t room, const charForm& form) noexcept {
  if (room >= 8 && form.readable >= 8) {
    std::memcpy(to, form.text, 8);
  } else if (room >= 4 && form.readable >= 4 && form.length <= 4) {
    std::memcpy(to, form.text, 4);
  } else {
    std::memcpy(to, form.text, form.length);
  }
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
#if KORVENNA_ESCAPE_SSE2
using block = __m128i;
constexpr std::size_t blockSize = 16;

block loadBlock(const char* from) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
}
void storeBlock(char* to, block bytes) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
}
unsigned maskOf(__m128i lanes) noexcept { return static_cast<unsigned>(_mm_movemask_epi8(lanes)); }

// The lanes of the bytes that do not stand for themselves. The signed
// comparison takes bytes from 0x80 up as negative, so it finds controls and
// non-ASCII bytes at once; setting one bit pairs '"' with '&' and '<' with '>'.
__m128i specialLanes(block bytes) noexcept {
  const auto same = [](__m128i a, char c) { return _mm_cmpeq_epi8(a, _mm_set1_epi8(c)); };
  const __m128i below = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  const __m128i quoteOrAmpersand = same(_mm_or_si128(bytes, _mm_set1_epi8(0x04)), '&');
  const __m128i angle = same(_mm_or_si128(bytes, _mm_set1_epi8(0x02)), '>');
  return _mm_or_si128(_mm_or_si128(below, same(bytes, '\\')),
                      _mm_or_si128(quoteOrAmpersand, angle));
}

unsigned specialMask(block bytes) noexcept { return maskOf(specialLanes(bytes)); }

std::size_t firstSpecial(block bytes) noexcept {
  const unsigned mask = specialMask(bytes);
  return mask == 0 ? blockSize : static_cast<std::size_t>(std::countr_zero(mask));
}

// How many bytes each byte of an ASCII block adds when escaped: one for a
// two-byte form, five for a \u00XX form.
__m128i asciiGrowth(block bytes) noexcept {
  const auto same = [](__m128i a, char c) { return _mm_cmpeq_epi8(a, _mm_set1_epi8(c)); };
  const __m128i special = specialLanes(bytes);
  const __m128i shortControl =
      _mm_andnot_si128(same(bytes, '\v'), _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(7)),
                                                        _mm_cmplt_epi8(bytes, _mm_set1_epi8(14))));
  const __m128i twoByte =
      _mm_or_si128(shortControl, _mm_or_si128(same(bytes, '"'), same(bytes, '\\')));
  return _mm_sub_epi8(_mm_and_si128(special, _mm_set1_epi8(5)),
                      _mm_and_si128(twoByte, _mm_set1_epi8(4)));
}

// The size of the escaped form of the ASCII blocks from `at` on, up to the
// first block that holds another byte or the last whole block. The growth
// is summed per byte, 51 blocks at most (5 * 51 = 255), then across.
std::uint64_t measureAsciiBlocks(std::string_view text, std::size_t& at) noexcept {
  std::uint64_t size = 0;
  for (;;) {
    __m128i growth = _mm_setzero_si128();
    std::size_t blocks = 0;
    while (blocks < 51 && text.size() - at >= blockSize) {
      const block bytes = loadBlock(text.data() + at);
      if (maskOf(bytes) != 0) {
        break;
      }
      growth = _mm_add_epi8(growth, asciiGrowth(bytes));
      at += blockSize;
      ++blocks;
    }
    const __m128i sums = _mm_sad_epu8(growth, _mm_setzero_si128());
    size += blocks * blockSize + static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(sums, 8)));
    if (blocks < 51) {
      return size;
    }
  }
}

// Escapes whole blocks while their bytes that need a change are ASCII,
// each block with one comparison: after each escape the rest of the block
// is copied again behind it. Stops at a non-ASCII byte, or where the input
// or the room could run short.
void escapeAsciiBlocks(std::string_view text, std::size_t& at, std::span<char> out,
                       std::size_t& put) noexcept {
  const char* in = text.data();
  char* to = out.data();
  // A block grows to six times its size at most, and each copy writes a
  // whole block.
  while (text.size() - at >= 2 * blockSize && out.size() - put >= 7 * blockSize) {
    const std::size_t base = at;
    const block bytes = loadBlock(in + base);
    storeBlock(to + put, bytes);
    std::size_t done = 0;
    for (unsigned mask = specialMask(bytes); mask != 0; mask &= mask - 1) {
      const auto next = static_cast<std::size_t>(std::countr_zero(mask));
      put += next - done;
      const auto lead = static_cast<unsigned char>(in[base + next]);
      if (lead >= 0x80) {
        at = base + next;
        return;
      }
      const asciiForm& form = asciiForms[lead];
      std::memcpy(to + put, &form, sizeof form);
      put += form.length;
      done = next + 1;
      storeBlock(to + put, loadBlock(in + base + done));
    }
    put += blockSize - done;
    at = base + blockSize;
  }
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
#if KORVENNA_ESCAPE_SSE2
    escapeAsciiBlocks(text, at, out, put);
#endif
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
    copyForm(to + put, room - put, form);
    put += form.length;
    at += form.consumed;
  }
  return {at, put};
}

} // namespace

escapeProgress measureEscaped(std::string_view text, textEnd end) noexcept {
  std::uint64_t size = 0;
  std::size_t at = 0;
  while (text.size() - at >= blockSize) {
#if KORVENNA_ESCAPE_SSE2
    size += measureAsciiBlocks(text, at);
    if (text.size() - at < blockSize) {
      break;
    }
    // A block with a non-ASCII byte: the ASCII before it, then that
    // character.
    const std::size_t stop =
        at + static_cast<std::size_t>(std::countr_zero(maskOf(loadBlock(text.data() + at))));
    for (; at < stop; ++at) {
      size += asciiForms[static_cast<unsigned char>(text[at])].length;
    }
#else
    const std::size_t plain = firstSpecial(loadBlock(text.data() + at));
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

result<escapedSource> escapedSource::measure(rawSource& raw) {
  escapedSource escaped(raw);
  raw.rewind();
  for (;;) {
    const result<rawPiece> piece = raw.window();
    if (!piece) {
      return failure{piece.error(), failedPart::Input};
    }
    const rawPiece& bytes = piece.value();
    const escapeProgress measured =
        measureEscaped(bytes.Bytes, bytes.Last ? textEnd::Final : textEnd::More);
    escaped.size_ += measured.Produced;
    raw.consume(measured.Consumed);
    if (bytes.Last) {
      break;
    }
  }
  raw.rewind();
  return escaped;
}

std::size_t escapedSource::read(char* buffer, std::size_t capacity) noexcept {
  if (!cause_.empty()) {
    return failed;
  }
  std::size_t filled = 0;
  while (filled < capacity) {
    const result<rawPiece> piece = raw_->window();
    if (!piece) {
      cause_ = piece.error();
      return failed;
    }
    const rawPiece& bytes = piece.value();
    const escapeProgress done =
        escaper_.write(bytes.Bytes, bytes.Last ? textEnd::Final : textEnd::More,
                       {buffer + filled, capacity - filled});
    raw_->consume(done.Consumed);
    filled += done.Produced;
    if (bytes.Last && done.Consumed == bytes.Bytes.size() && !escaper_.holding()) {
      break;
    }
  }
  produced_ += filled;
  // The length libcurl announced is the measured one: a body that ends
  // elsewhere must not go out.
  if (produced_ > size_ || (filled < capacity && produced_ < size_)) {
    cause_ = "the message changed while it was sent";
    return failed;
  }
  return filled;
}

void escapedSource::rewind() noexcept {
  raw_->rewind();
  escaper_.reset();
  produced_ = 0;
}

requestBody::requestBody(std::span<const jsonField> fields) {
  // Reserved so that no source moves once another views it.
  texts_.reserve(fields.size());
  values_.reserve(fields.size());
  pieces_.reserve(2 + 5 * fields.size());
  pieces_.push_back({"{", nullptr});
  for (const jsonField& field : fields) {
    byteSource* value = field.Escaped;
    if (value == nullptr) {
      // Text held in memory cannot fail to be read.
      values_.push_back(
          std::move(escapedSource::measure(texts_.emplace_back(field.Value))).value());
      value = &values_.back();
    }
    pieces_.push_back({pieces_.size() == 1 ? "\"" : ",\"", nullptr});
    pieces_.push_back({field.Key, nullptr});
    pieces_.push_back({"\":\"", nullptr});
    pieces_.push_back({{}, value});
    pieces_.push_back({"\"", nullptr});
  }
  pieces_.push_back({"}", nullptr});
  for (const piece& p : pieces_) {
    size_ += p.source ? p.source->size() : p.text.size();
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
    const std::size_t n = std::min(rest.size(), capacity - filled);
    std::memcpy(buffer + filled, rest.data(), n);
    offset_ += n;
    filled += n;
    if (offset_ == current.text.size()) {
      ++piece_;
      offset_ = 0;
    }
  }
  return filled;
}

std::string requestBody::failureCause() const {
  for (const piece& p : pieces_) {
    if (p.source && !p.source->failureCause().empty()) {
      return p.source->failureCause();
    }
  }
  return {};
}

void requestBody::rewind() noexcept {
  piece_ = 0;
  offset_ = 0;
  for (const piece& p : pieces_) {
    if (p.source) {
      p.source->rewind();
    }
  }
}

} // namespace korvenna
