#include "redact.hpp"

#include "text.hpp"
#include "url.hpp"

#include <algorithm>
#include <cstdint>

namespace korvenna {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// libcurl shows a URL's password decoded in some messages.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size() && hexValue(text[at + 1]) >= 0 &&
        hexValue(text[at + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[at + 1]) * 16 + hexValue(text[at + 2])));
      at += 2;
    } else {
      out.push_back(text[at]);
    }
  }
  return out;
}

// The value of `digits` hexadecimal digits (either case) at `at`, or -1.
std::int64_t hexAt(std::string_view text, std::size_t at, std::size_t digits) {
  if (text.size() < at + digits) {
    return -1;
  }
  std::int64_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int digit = hexValue(text[at + i]);
    if (digit < 0) {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// The letter of the one-letter escape of JSON or C for `byte`, 0 for none.
char shortEscape(unsigned char byte) {
  switch (byte) {
  case '"': return '"';
  case '\\': return '\\';
  case '/': return '/';
  case '\a': return 'a';
  case '\b': return 'b';
  case '\t': return 't';
  case '\n': return 'n';
  case '\v': return 'v';
  case '\f': return 'f';
  case '\r': return 'r';
  default: return 0;
  }
}

// The byte a one-letter escape stands for, -1 for none.
long shortEscaped(char letter) {
  switch (letter) {
  case '"': return '"';
  case '\\': return '\\';
  case '/': return '/';
  case 'a': return '\a';
  case 'b': return '\b';
  case 't': return '\t';
  case 'n': return '\n';
  case 'v': return '\v';
  case 'f': return '\f';
  case 'r': return '\r';
  default: return -1;
  }
}

unsigned char leadByte(std::int64_t codePoint) {
  if (codePoint < 0x80) {
    return static_cast<unsigned char>(codePoint);
  }
  if (codePoint < 0x800) {
    return static_cast<unsigned char>(0xC0 | (codePoint >> 6));
  }
  if (codePoint < 0x10000) {
    return static_cast<unsigned char>(0xE0 | (codePoint >> 12));
  }
  return static_cast<unsigned char>(0xF0 | (codePoint >> 18));
}

// Text offsets a partial match can have reached; a handful at most, since
// the forms of one character differ in their first bytes.
class positions {
public:
  void add(std::size_t at) {
    if (count_ < at_.size() &&
        std::find(at_.begin(), at_.begin() + count_, at) == at_.begin() + count_) {
      at_[count_++] = at;
    }
  }
  bool empty() const { return count_ == 0; }
  void clear() { count_ = 0; }
  const std::size_t* begin() const { return at_.data(); }
  const std::size_t* end() const { return at_.data() + count_; }

private:
  std::array<std::size_t, 16> at_{};
  std::size_t count_ = 0;
};

// Where one byte of a secret can end when its form starts at `at`: the byte
// itself, %HH, \xHH, and for ASCII \u00HH and the one-letter escapes.
void byteEnds(std::string_view text, std::size_t at, unsigned char byte, positions& ends) {
  if (at >= text.size()) {
    return;
  }
  if (static_cast<unsigned char>(text[at]) == byte) {
    ends.add(at + 1);
  }
  if (text[at] == '%' && hexAt(text, at + 1, 2) == byte) {
    ends.add(at + 3);
  }
  if (text[at] != '\\' || at + 1 >= text.size()) {
    return;
  }
  const char letter = text[at + 1];
  if (letter == 'x' && hexAt(text, at + 2, 2) == byte) {
    ends.add(at + 4);
  }
  if (byte < 0x80 && letter == 'u' && hexAt(text, at + 2, 4) == byte) {
    ends.add(at + 6);
  }
  if (byte < 0x80 && letter == 'U' && hexAt(text, at + 2, 8) == byte) {
    ends.add(at + 10);
  }
  if (const char escape = shortEscape(byte); escape != 0 && letter == escape) {
    ends.add(at + 2);
  }
}

constexpr std::string_view base64Standard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view base64UrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// `bytes` in base64 without padding.
std::string base64(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  unsigned bits = 0;
  int held = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(alphabet[(bits >> held) & 0x3Fu]);
    }
  }
  if (held > 0) {
    out.push_back(alphabet[(bits << (6 - held)) & 0x3Fu]);
  }
  return out;
}

} // namespace

void redactor::addPattern(std::string_view secret) {
  if (secret.empty() || std::find(added_.begin(), added_.end(), secret) != added_.end()) {
    return;
  }
  added_.emplace_back(secret);
  pattern next;
  for (std::size_t at = 0; at < secret.size();) {
    const utf8Step step = decodeUtf8(secret, at);
    const std::size_t length = step.length == 0 ? 1 : step.length;
    next.Units.push_back(
        {std::string(secret.substr(at, length)), step.codePoint, step.length != 0});
    // Each byte as \xHH, or the whole character as a surrogate pair.
    next.MaxLength += std::max<std::size_t>(4 * length, 12);
    at += length;
  }
  const auto lead = static_cast<unsigned char>(secret[0]);
  starts_[lead] = true;
  // A surrogate pair stands for any four-byte lead.
  starts_[0xF0] = starts_[0xF0] || lead >= 0xF0;
  longest_ = std::max(longest_, next.MaxLength);
  patterns_.push_back(std::move(next));
}

// Base64 of `secret` as a whole (a Basic credential echoed back), and the
// characters that stay the same wherever it sits inside a longer encoded
// text: the three alignments, less the characters it shares with its
// neighbours. Those inner forms shorter than four characters are left out;
// they would hide unrelated text and show little of the secret.
void redactor::addEncodings(std::string_view secret) {
  for (const std::string_view alphabet : {base64Standard, base64UrlSafe}) {
    const std::string whole = base64(secret, alphabet);
    addPattern(whole);
    addPattern(whole + std::string((3 - secret.size() % 3) % 3, '='));
    for (std::size_t shift = 0; shift < 3; ++shift) {
      const std::string shifted = std::string(shift, '\0') + std::string(secret);
      const std::string encoded = base64(shifted, alphabet);
      const std::size_t complete = shifted.size() * 8 / 6;
      const std::size_t shared = shift == 0 ? 0 : shift + 1;
      if (complete >= shared + 4) {
        addPattern(std::string_view(encoded).substr(shared, complete - shared));
      }
    }
  }
}

void redactor::addSecret(std::string_view secret) {
  if (secret.empty()) {
    return;
  }
  addPattern(secret);
  addEncodings(secret);
  const std::string decoded = percentDecoded(secret);
  if (decoded != secret) {
    addPattern(decoded);
    addEncodings(decoded);
  }
}

void redactor::addUrl(std::string_view url) {
  addSecret(urlPassword(url));
  const urlCredentials sent = urlCredentialsAsSent(std::string(url));
  if (!sent.Password.empty()) {
    addSecret(sent.Password);
    // Basic authentication sends the pair in base64; as text, the user name
    // may show.
    addEncodings(sent.User + ":" + sent.Password);
  }
}

std::size_t redactor::matchAt(std::string_view text, std::size_t at) const {
  // The byte the text at `at` stands for, as itself or decoded from an
  // escape; a pattern is tried only when its first byte is one of them.
  std::array<unsigned char, 3> firsts{};
  std::size_t firstCount = 0;
  const auto first = [&](std::int64_t byte) {
    if (byte >= 0 && firstCount < firsts.size()) {
      firsts[firstCount++] = static_cast<unsigned char>(byte);
    }
  };
  first(static_cast<unsigned char>(text[at]));
  if (text[at] == '%') {
    first(hexAt(text, at + 1, 2));
  } else if (text[at] == '\\' && at + 1 < text.size()) {
    const char letter = text[at + 1];
    const std::int64_t escaped = letter == 'x'   ? hexAt(text, at + 2, 2)
                                 : letter == 'u' ? hexAt(text, at + 2, 4)
                                 : letter == 'U' ? hexAt(text, at + 2, 8)
                                                 : -1;
    if (escaped >= 0xD800 && escaped <= 0xDBFF) {
      first(0xF0); // a surrogate pair: a four-byte character
    } else if (escaped >= 0) {
      first(letter == 'x' ? escaped : leadByte(escaped));
    }
    first(shortEscaped(letter));
  }
  const bool anyStart = std::any_of(firsts.begin(), firsts.begin() + firstCount,
                                    [&](unsigned char byte) { return starts_[byte]; });
  if (!anyStart) {
    return 0;
  }
  std::size_t best = 0;
  positions current;
  positions next;
  for (const pattern& candidate : patterns_) {
    const auto lead = static_cast<unsigned char>(candidate.Units.front().Bytes[0]);
    const bool leads = lead >= 0xF0 ? std::find(firsts.begin(), firsts.begin() + firstCount,
                                                0xF0) != firsts.begin() + firstCount
                                    : false;
    if (!leads && std::find(firsts.begin(), firsts.begin() + firstCount, lead) ==
                      firsts.begin() + firstCount) {
      continue;
    }
    current.clear();
    current.add(at);
    for (const unit& character : candidate.Units) {
      next.clear();
      for (const std::size_t from : current) {
        // The character byte by byte, each in any of its forms.
        positions within;
        within.add(from);
        for (const char c : character.Bytes) {
          positions after;
          for (const std::size_t p : within) {
            byteEnds(text, p, static_cast<unsigned char>(c), after);
          }
          within = after;
        }
        for (const std::size_t p : within) {
          next.add(p);
        }
        // The whole character as a \u or \U escape (JSON's surrogate pair
        // beyond the basic plane).
        const char32_t cp = character.CodePoint;
        if (!character.Valid || cp < 0x80 || text[from] != '\\' || from + 1 >= text.size()) {
          continue;
        }
        if (cp <= 0xFFFF && text[from + 1] == 'u' && hexAt(text, from + 2, 4) == cp) {
          next.add(from + 6);
        }
        if (text[from + 1] == 'U' && hexAt(text, from + 2, 8) == cp) {
          next.add(from + 10);
        }
        if (cp > 0xFFFF && text[from + 1] == 'u' &&
            hexAt(text, from + 2, 4) == 0xD800 + ((cp - 0x10000) >> 10) &&
            text.substr(from + 6, 2) == "\\u" &&
            hexAt(text, from + 8, 4) == 0xDC00 + ((cp - 0x10000) & 0x3FF)) {
          next.add(from + 12);
        }
      }
      std::swap(current, next);
      if (current.empty()) {
        break;
      }
    }
    for (const std::size_t end : current) {
      best = std::max(best, end - at);
    }
  }
  return best;
}

redactor::stream::stream(const redactor& secrets, std::function<void(std::string_view)> sink)
    : secrets_(secrets), sink_(std::move(sink)) {}

void redactor::stream::write(std::string_view piece) {
  pending_.append(piece);
  if (pending_.size() >= 2 * secrets_.longest_ + 65536) {
    scan(false);
  }
}

void redactor::stream::finish() { scan(true); }

// Passes on every byte of pending_ that no later piece can change: all of
// them at the end, else all but the last longest_ - 1.
void redactor::stream::scan(bool last) {
  const std::size_t limit =
      last ? pending_.size() : pending_.size() - std::min(pending_.size(), secrets_.longest_);
  std::size_t at = 0;
  for (; at < limit; ++at) {
    const auto byte = static_cast<unsigned char>(pending_[at]);
    const bool mayStart = secrets_.starts_[byte] || byte == '%' || byte == '\\';
    const std::size_t length = mayStart ? secrets_.matchAt(pending_, at) : 0;
    if (length > 0) {
      // A match that overlaps the one before extends it; one that follows
      // it directly gets a mask of its own.
      if (at >= coveredUntil_) {
        out_ += "***";
      }
      coveredUntil_ = std::max(coveredUntil_, at + length);
    } else if (at >= coveredUntil_) {
      out_.push_back(pending_[at]);
    }
  }
  pending_.erase(0, at);
  coveredUntil_ -= std::min(coveredUntil_, at);
  sink_(out_);
  out_.clear();
}

std::string redactor::apply(std::string_view text) const {
  std::string out;
  stream masked(*this, [&out](std::string_view piece) { out.append(piece); });
  masked.write(text);
  masked.finish();
  return out;
}

} // namespace korvenna
