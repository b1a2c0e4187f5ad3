#include "json.hpp"

#include "text.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace korvenna {
namespace {

// Bytes that stand for themselves inside a JSON string: printable ASCII
// (DEL included) except the quote, the backslash and the characters unsafe when
// the JSON is embedded in HTML.
constexpr std::array<bool, 256> plainBytes = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return plain;
}();

bool isPlain(char c) noexcept { return plainBytes[static_cast<unsigned char>(c)]; }

// Whether all eight bytes of `word` are plain, tested at once: none has the
// high bit set, none is below 0x20, none equals one of the five escaped
// characters. Messages are mostly plain text, and a large one is scanned
// twice (for its size, then as it is sent).
bool isPlainWord(std::uint64_t word) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highBits = 0x8080808080808080;
  // Sets a high bit when some byte of `v` is below `n` (n <= 0x80).
  const auto hasBelow = [](std::uint64_t v, std::uint64_t n) {
    return (v - ones * n) & ~v & highBits;
  };
  const auto hasByte = [&](unsigned char c) { return hasBelow(word ^ (ones * c), 1); };
  return ((word & highBits) | hasBelow(word, 0x20) | hasByte('"') | hasByte('\\') | hasByte('<') |
          hasByte('>') | hasByte('&')) == 0;
}

// The number of plain bytes from `at` on, counting no further than `limit`:
// a reader filling a small buffer must not scan the whole rest of a large
// message on every call.
std::size_t plainRun(std::string_view value, std::size_t at,
                     std::size_t limit = std::string_view::npos) noexcept {
  const std::size_t stop = at + std::min(limit, value.size() - at);
  std::size_t end = at;
  std::uint64_t word = 0;
  while (stop - end >= sizeof word) {
    std::memcpy(&word, value.data() + end, sizeof word);
    if (!isPlainWord(word)) {
      break;
    }
    end += sizeof word;
  }
  while (end < stop && isPlain(value[end])) {
    ++end;
  }
  return end - at;
}

struct escapeStep {
  std::size_t consumed;
  std::size_t produced;
};

// Writes the form of the one character at `at`, which is not a plain byte,
// into `out` (room for 6 bytes).
escapeStep escapeOne(std::string_view value, std::size_t at, char* out) noexcept {
  const auto unicode = [&](unsigned code, std::size_t consumed) {
    std::memcpy(out, "\\u", 2);
    writeHex(code, {out + 2, 4});
    return escapeStep{consumed, 6};
  };
  const auto shortForm = [&](char letter) {
    out[0] = '\\';
    out[1] = letter;
    return escapeStep{1, 2};
  };
  const unsigned char byte = static_cast<unsigned char>(value[at]);
  switch (byte) {
  case '"': return shortForm('"');
  case '\\': return shortForm('\\');
  case '\b': return shortForm('b');
  case '\f': return shortForm('f');
  case '\n': return shortForm('n');
  case '\r': return shortForm('r');
  case '\t': return shortForm('t');
  default: break;
  }
  if (byte < 0x80) {
    return unicode(byte, 1);
  }
  const utf8Step step = decodeUtf8(value, at);
  if (step.length == 0) {
    return unicode(0xFFFD, 1);
  }
  if (step.codePoint == 0x2028 || step.codePoint == 0x2029) {
    return unicode(static_cast<unsigned>(step.codePoint), step.length);
  }
  std::memcpy(out, value.data() + at, step.length);
  return {step.length, step.length};
}

std::uint64_t escapedSize(std::string_view value) noexcept {
  std::uint64_t size = 0;
  char scratch[8];
  for (std::size_t at = 0; at < value.size();) {
    const std::size_t run = plainRun(value, at);
    size += run;
    at += run;
    if (at < value.size()) {
      const escapeStep step = escapeOne(value, at, scratch);
      size += step.produced;
      at += step.consumed;
    }
  }
  return size;
}

} // namespace

requestBody::requestBody(std::span<const jsonField> fields) {
  pieces_.reserve(2 + 5 * fields.size());
  pieces_.push_back({"{", false});
  for (const jsonField& field : fields) {
    pieces_.push_back({pieces_.size() == 1 ? "\"" : ",\"", false});
    pieces_.push_back({field.Key, false});
    pieces_.push_back({"\":\"", false});
    pieces_.push_back({field.Value, true});
    pieces_.push_back({"\"", false});
  }
  pieces_.push_back({"}", false});
  for (const piece& p : pieces_) {
    size_ += p.escaped ? escapedSize(p.text) : p.text.size();
  }
}

std::size_t requestBody::read(char* buffer, std::size_t capacity) noexcept {
  std::size_t filled = 0;
  while (filled < capacity) {
    if (pendingStart_ < pendingEnd_) {
      const std::size_t n = std::min(capacity - filled, pendingEnd_ - pendingStart_);
      std::memcpy(buffer + filled, pending_ + pendingStart_, n);
      filled += n;
      pendingStart_ += n;
      continue;
    }
    if (piece_ == pieces_.size()) {
      break;
    }
    const piece& current = pieces_[piece_];
    if (offset_ == current.text.size()) {
      ++piece_;
      offset_ = 0;
      continue;
    }
    std::size_t run = current.escaped ? plainRun(current.text, offset_, capacity - filled)
                                      : current.text.size() - offset_;
    if (run == 0) {
      const escapeStep step = escapeOne(current.text, offset_, pending_);
      pendingStart_ = 0;
      pendingEnd_ = step.produced;
      offset_ += step.consumed;
      continue;
    }
    run = std::min(run, capacity - filled);
    std::memcpy(buffer + filled, current.text.data() + offset_, run);
    filled += run;
    offset_ += run;
  }
  return filled;
}

void requestBody::rewind() noexcept {
  piece_ = 0;
  offset_ = 0;
  pendingStart_ = 0;
  pendingEnd_ = 0;
}

} // namespace korvenna
