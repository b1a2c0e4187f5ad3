#include "json.hpp"

#include "text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#include <sys/platform/x86.h>
#elif defined(__SSE2__)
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

// The form of every byte value where it is part of a valid character:
// ASCII's from the table, any other byte itself.
constexpr std::array<asciiForm, 256> byteForms = [] {
  std::array<asciiForm, 256> forms{};
  for (unsigned c = 0; c < forms.size(); ++c) {
    forms[c] = c < asciiForms.size() ? asciiForms[c] : asciiForm{{static_cast<char>(c)}, 1};
  }
  return forms;
}();

// Writes the forms of `count` bytes from `from` on, each byte ASCII or
// part of a valid character, and returns their size: one fixed-size copy a
// byte with no branch on the bytes, the fastest where many bytes are
// escaped. `to` has room for longestForm bytes a byte and one form more.
std::size_t writeForms(char* to, const char* from, std::size_t count) noexcept {
  std::size_t written = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const asciiForm& form = byteForms[static_cast<unsigned char>(from[i])];
    std::memcpy(to + written, &form, sizeof form);
    written += form.length;
  }
  return written;
}

// The block scanners below test bytes with comparisons, not with the table;
// what they compare against is read off the table here, so that a change to
// the table reaches every path.
constexpr bool isPlainAscii(unsigned c) { return c < 0x80 && asciiForms[c].length == 1; }

// The controls: every byte below the first one that stands for itself.
constexpr unsigned char firstPlain = [] {
  unsigned char c = 0;
  while (!isPlainAscii(c)) {
    ++c;
  }
  return c;
}();

constexpr bool escapedAbovePlain(unsigned c) {
  return c > firstPlain && !isPlainAscii(c) && c < 0x80;
}
constexpr bool hasShortForm(unsigned c) { return c < 0x80 && asciiForms[c].length == 2; }

// The ASCII bytes `keep` picks, in order.
template <bool (*keep)(unsigned)>
constexpr auto asciiBytes = [] {
  constexpr std::size_t count = [] {
    std::size_t n = 0;
    for (unsigned c = 0; c < 0x80; ++c) {
      n += keep(c) ? 1u : 0u;
    }
    return n;
  }();
  std::array<unsigned char, count> bytes{};
  std::size_t n = 0;
  for (unsigned c = 0; c < 0x80; ++c) {
    if (keep(c)) {
      bytes[n++] = static_cast<unsigned char>(c);
    }
  }
  return bytes;
}();

constexpr auto shortEscapes = asciiBytes<hasShortForm>;
constexpr auto otherEscapes = asciiBytes<escapedAbovePlain>;

// One comparison finds a byte `equals` or the byte that differs from it only
// in the bit `set` (when `set` is not 0): (byte | set) == equals. Pairing the
// other escaped bytes so saves comparisons ('"' with '&', '<' with '>').
struct laneTest {
  unsigned char set;
  unsigned char equals;
};

constexpr auto otherEscapeTests = [] {
  constexpr auto pair = [] {
    std::array<laneTest, otherEscapes.size()> tests{};
    std::array<bool, otherEscapes.size()> taken{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < otherEscapes.size(); ++i) {
      if (taken[i]) {
        continue;
      }
      tests[count] = {0, otherEscapes[i]};
      for (std::size_t j = i + 1; j < otherEscapes.size(); ++j) {
        const unsigned bit = otherEscapes[i] ^ otherEscapes[j];
        if (!taken[j] && std::has_single_bit(bit)) {
          taken[j] = true;
          tests[count] = {static_cast<unsigned char>(bit), otherEscapes[j]};
          break;
        }
      }
      ++count;
    }
    return std::pair{tests, count};
  };
  std::array<laneTest, pair().second> tests{};
  std::copy_n(pair().first.begin(), tests.size(), tests.begin());
  return tests;
}();

// The tests find exactly the other escaped bytes.
static_assert([] {
  for (unsigned c = 0; c < 256; ++c) {
    bool found = false;
    for (const laneTest test : otherEscapeTests) {
      found = found || (c | test.set) == test.equals;
    }
    if (found != escapedAbovePlain(c)) {
      return false;
    }
  }
  return true;
}());

constexpr std::uint8_t longestForm = [] {
  std::uint8_t longest = 0;
  for (const asciiForm& form : asciiForms) {
    longest = std::max(longest, form.length);
  }
  return longest;
}();

// A form is the byte itself, a short escape or a long one: the growth of a
// byte is then 0, 1 or longestForm - 1, and a byte lane of a sum of growths
// holds that many blocks without overflowing.
static_assert(std::ranges::all_of(asciiForms, [](const asciiForm& form) {
  return form.length == 1 || form.length == 2 || form.length == longestForm;
}));
constexpr std::size_t blocksPerSum = 255 / (longestForm - 1);
static_assert(blocksPerSum * (longestForm - 1) <= 255);

// Where the lanes can look bytes up in a 16-entry table (the byte shuffle of
// SSSE3 and AVX2), a block that follows plain text of the same run is first
// judged whole by lookups, after the method of Keiser and Lemire: each byte
// is judged by the byte before it, with one table for each half of that byte
// and one for the high half of its own. A bit of each entry stands for one
// way the pair can be malformed, and only a bit all three tables keep marks
// the pair. The continuation bytes a three- or four-byte sequence takes past
// its second are told by the lead two or three bytes back: there a pair of
// continuation bytes is expected, and their mark is cancelled.
namespace pairs {
constexpr std::uint8_t leadAlone = 1u << 0;  // a lead followed by no continuation
constexpr std::uint8_t strayAfter = 1u << 1; // a continuation after ASCII
constexpr std::uint8_t overlong3 = 1u << 2;  // E0 80..9F
constexpr std::uint8_t tooLarge = 1u << 3;   // F4 90..BF, F5..FF 90..BF
constexpr std::uint8_t surrogate = 1u << 4;  // ED A0..BF
constexpr std::uint8_t overlong2 = 1u << 5;  // C0, C1
// F0 80..8F, and F5..FF 80..8F: the first is told apart by the low half of
// the lead, 0, which no lead from F5 has.
constexpr std::uint8_t overlong4OrLarge = 1u << 6;
constexpr std::uint8_t twoFollowers = 1u << 7; // expected only in a longer sequence

using table = std::array<std::uint8_t, 16>;
// Indexed by the high half of the first byte.
constexpr table byFirstHigh = [] {
  table marks{};
  for (unsigned high = 0; high < 8; ++high) {
    marks[high] = strayAfter; // ASCII
  }
  for (unsigned high = 8; high < 12; ++high) {
    marks[high] = twoFollowers; // a continuation
  }
  marks[0xC] = leadAlone | overlong2;
  marks[0xD] = leadAlone;
  marks[0xE] = leadAlone | overlong3 | surrogate;
  marks[0xF] = leadAlone | tooLarge | overlong4OrLarge;
  return marks;
}();
// Indexed by the low half of the first byte: the marks the high half
// decides alone are in every entry.
constexpr table byFirstLow = [] {
  table marks{};
  for (unsigned low = 0; low < 16; ++low) {
    marks[low] = leadAlone | strayAfter | twoFollowers;
    if (low >= 4) {
      marks[low] |= tooLarge; // F4 and up
    }
    if (low >= 5) {
      marks[low] |= overlong4OrLarge; // F5 and up
    }
  }
  marks[0] |= overlong2 | overlong3 | overlong4OrLarge; // C0, E0, F0
  marks[1] |= overlong2;                                // C1
  marks[0xD] |= surrogate;                              // ED
  return marks;
}();
// Indexed by the high half of the second byte.
constexpr table bySecondHigh = [] {
  table marks{};
  for (unsigned high = 0; high < 16; ++high) {
    marks[high] = leadAlone; // ASCII or a lead: no continuation
  }
  constexpr std::uint8_t follower = strayAfter | overlong2 | twoFollowers;
  marks[0x8] = follower | overlong3 | overlong4OrLarge;
  marks[0x9] = follower | overlong3 | tooLarge;
  marks[0xA] = marks[0xB] = follower | surrogate | tooLarge;
  return marks;
}();

constexpr std::uint8_t marks(unsigned first, unsigned second) {
  return byFirstHigh[first >> 4] & byFirstLow[first & 15] & bySecondHigh[second >> 4];
}

// The tables against UTF-8's rules, for every first byte with and without
// a longer sequence expecting the second. Every range of second bytes the
// rules draw starts and ends with a high half, so the lowest and highest
// second byte of each high half stand for the rest (and keep the check
// within a compiler's budget for constant evaluation).
static_assert([] {
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; second += second % 16 == 0 ? 15u : 1u) {
      const bool follows = (second & 0xC0) == 0x80;
      bool valid = false; // as the byte after `first` in a sequence's first two
      if (first < 0x80 || (first & 0xC0) == 0x80) {
        valid = !follows;
      } else if (first >= 0xC2 && first <= 0xF4) {
        const unsigned low = first == 0xE0 ? 0xA0 : first == 0xF0 ? 0x90 : 0x80;
        const unsigned high = first == 0xED ? 0x9F : first == 0xF4 ? 0x8F : 0xBF;
        valid = second >= low && second <= high;
      }
      if ((marks(first, second) == 0) != valid) {
        return false;
      }
      // A longer sequence past its second byte: a continuation after one.
      const bool expected = (first & 0xC0) == 0x80 && follows;
      if (((marks(first, second) ^ twoFollowers) == 0) != expected) {
        return false;
      }
    }
  }
  return true;
}());

// The escaped ASCII bytes, by the halves of the byte: one bit for each high
// half from 0 to 7, set in the low half's entry where that byte is escaped.
constexpr table escapedHigh = [] {
  table bits{};
  for (unsigned high = 0; high < 8; ++high) {
    bits[high] = static_cast<std::uint8_t>(1u << high);
  }
  return bits;
}();
// The bytes for which `escaped` holds, by the low half.
constexpr table lowHalves(bool (*escaped)(const asciiForm&)) {
  table bits{};
  for (unsigned c = 0; c < 128; ++c) {
    if (escaped(asciiForms[c])) {
      bits[c & 15] |= static_cast<std::uint8_t>(1u << (c >> 4));
    }
  }
  return bits;
}
constexpr table escapedLow = lowHalves([](const asciiForm& form) { return form.length != 1; });
constexpr table shortLow = lowHalves([](const asciiForm& form) { return form.length == 2; });

// The tables and constants of a 32-byte block, whole: a byte shuffle looks
// up within each 16-byte half, so each table is held twice.
using lanes32 = std::array<std::uint8_t, 32>;
constexpr lanes32 twice(const table& entries) {
  lanes32 both{};
  for (std::size_t i = 0; i < both.size(); ++i) {
    both[i] = entries[i % entries.size()];
  }
  return both;
}
template <std::uint8_t c>
alignas(32) constexpr lanes32 splat = twice(table{c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c});
alignas(32) constexpr lanes32 byFirstHigh32 = twice(byFirstHigh);
alignas(32) constexpr lanes32 byFirstLow32 = twice(byFirstLow);
alignas(32) constexpr lanes32 bySecondHigh32 = twice(bySecondHigh);
alignas(32) constexpr lanes32 escapedHigh32 = twice(escapedHigh);
alignas(32) constexpr lanes32 escapedLow32 = twice(escapedLow);
alignas(32) constexpr lanes32 shortLow32 = twice(shortLow);

// A group's first look finds the escaped bytes and E2, the lead of U+2028
// and U+2029, in one pair of lookups: E2 takes the bit of a high half that
// no escaped byte has.
constexpr std::uint8_t separatorLead = [] {
  std::uint8_t used = 0;
  for (const std::uint8_t bits : escapedLow) {
    used |= bits;
  }
  return static_cast<std::uint8_t>(std::bit_floor(static_cast<std::uint8_t>(~used)));
}();
static_assert(separatorLead != 0);
constexpr table escapedOrLeadHigh = [] {
  table bits = escapedHigh;
  bits[std::countr_zero(separatorLead)] = 0;
  bits[0xE2 >> 4] = separatorLead;
  return bits;
}();
constexpr table escapedOrLeadLow = [] {
  table bits = escapedLow;
  bits[0xE2 & 15] |= separatorLead;
  return bits;
}();
constexpr std::uint8_t escapedBits = static_cast<std::uint8_t>(~separatorLead);
// Each byte gets its bits from escapedHigh and escapedLow, but E2, which
// gets separatorLead alone.
static_assert([] {
  for (unsigned c = 0; c < 256; ++c) {
    const unsigned bits = escapedOrLeadHigh[c >> 4] & escapedOrLeadLow[c & 15];
    const unsigned escaped = c < 0x80 ? escapedHigh[c >> 4] & escapedLow[c & 15] : 0;
    if (bits != (c == 0xE2 ? separatorLead : escaped)) {
      return false;
    }
  }
  return true;
}());
alignas(32) constexpr lanes32 escapedOrLeadHigh32 = twice(escapedOrLeadHigh);
alignas(32) constexpr lanes32 escapedOrLeadLow32 = twice(escapedOrLeadLow);
} // namespace pairs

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

// Plain text, valid multibyte UTF-8 included, is scanned a block at a time:
// eight bytes in a general-purpose register on every machine, SSE2 on
// x86-64, where it is part of the base instruction set, and SSSE3 or AVX2
// where the processor has them. Each stops at the first character that the
// table, or the rules of UTF-8, change: an escaped ASCII byte, U+2028,
// U+2029, a byte that starts no valid sequence (but every scan goes on past
// escaped ASCII bytes when measuring, and when escaping where it can write
// them in place). A scan reads the three bytes after the block too, so that
// a character the block starts is checked whole and the next block starts
// where this one ends; `carry` holds what the block leaves open for the next
// one to continue. A run of blocks starts at a character, with an empty
// carry.
constexpr std::size_t lookahead = 3;

// The word scanner's first look at a block is a finite automaton that
// walks it a byte at a time: from each state a byte leads to the next, and
// the states are multiples of six, so that one 64-bit row per byte value
// holds the next state from every state in six-bit fields, and a step is a
// load and a shift that depends only on the step before. It answers one
// question, whether the block holds only valid characters that stand for
// themselves or are escaped ASCII, which holds for nearly every block of
// text in any script; the top four bits of a row give the byte's growth.
// The lane tests below answer where a block stops only for the blocks that
// do. The automaton stops at whatever else the lane tests stop at, and at
// F4 too, the lead of the last plane's private-use characters: ten states
// of six bits fill the 60 bits below the growth, and F4 has none left.
namespace automaton {

enum state : unsigned {
  Accept, // between characters
  Stop,   // a byte the block scanners stop at; every byte leads back here
  Cont1,  // 1 to 3 continuation bytes (80 to BF) to come
  Cont2,
  Cont3,
  AfterE0, // second bytes in a narrower range
  AfterED,
  AfterE2,
  AfterE280, // U+2000 to U+203F: all but U+2028 and U+2029 stand for themselves
  AfterF0,
  stateCount
};
static_assert(6 * stateCount <= 60);

// The continuation bytes each state still waits for.
constexpr std::uint8_t pending[stateCount] = {0, 0, 1, 2, 3, 2, 2, 2, 1, 3};

constexpr state next(state from, unsigned byte) {
  const auto within = [&](unsigned low, unsigned high) { return byte >= low && byte <= high; };
  switch (from) {
  case Accept:
    if (byte < 0x80) {
      return Accept;
    }
    if (within(0xC2, 0xDF)) {
      return Cont1;
    }
    if (byte == 0xE0) {
      return AfterE0;
    }
    if (byte == 0xE2) {
      return AfterE2;
    }
    if (byte == 0xED) {
      return AfterED;
    }
    if (within(0xE1, 0xEF)) {
      return Cont2;
    }
    if (byte == 0xF0) {
      return AfterF0;
    }
    return within(0xF1, 0xF3) ? Cont3 : Stop;
  case Cont1: return within(0x80, 0xBF) ? Accept : Stop;
  case Cont2: return within(0x80, 0xBF) ? Cont1 : Stop;
  case Cont3: return within(0x80, 0xBF) ? Cont2 : Stop;
  case AfterE0: return within(0xA0, 0xBF) ? Cont1 : Stop;
  case AfterED: return within(0x80, 0x9F) ? Cont1 : Stop;
  case AfterE2: return byte == 0x80 ? AfterE280 : within(0x81, 0xBF) ? Cont1 : Stop;
  case AfterE280: return within(0x80, 0xBF) && byte != 0xA8 && byte != 0xA9 ? Accept : Stop;
  case AfterF0: return within(0x90, 0xBF) ? Cont2 : Stop;
  default: return Stop;
  }
}

constexpr std::array<std::uint64_t, 256> rows = [] {
  std::array<std::uint64_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    std::uint64_t row = 0;
    for (unsigned from = 0; from < stateCount; ++from) {
      row |= std::uint64_t{6u * next(static_cast<state>(from), byte)} << (6 * from);
    }
    const unsigned growth = byte < 0x80 ? asciiForms[byte].length - 1u : 0u;
    table[byte] = row | std::uint64_t{growth} << 60;
  }
  return table;
}();
static_assert(longestForm - 1 < 16);

// The rows for the lookahead past a block: Accept leads to Accept whatever
// follows, so the state after the three bytes is Accept exactly where the
// character the block left open ended within them.
constexpr std::array<std::uint64_t, 256> aheadRows = [] {
  std::array<std::uint64_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    table[byte] = rows[byte] & ~std::uint64_t{63};
  }
  return table;
}();

constexpr unsigned of(std::uint64_t at) noexcept { return static_cast<unsigned>(at & 63) / 6; }

} // namespace automaton

// Has `value` computed where this stands, in a register; it emits no
// instruction and changes no result, only where the compiler puts the
// work. The word scanner's walk has each step's sum and marks computed in
// the step with it: without this, GCC leaves them until after the block's
// test, which alone needs them, and holds every row until then, more than
// the registers hold, and the walk runs at three quarters of the speed.
[[gnu::always_inline]] inline std::uint64_t computedHere(std::uint64_t value) noexcept {
  __asm__("" : "+r"(value));
  return value;
}

struct wordBlocks {
  // The lane tests take a word at a time, the automaton two: a block is
  // two words, which halves the lookahead's share of the steps.
  using word = std::uint64_t;
  static constexpr std::size_t wordSize = sizeof(word);
  static constexpr std::size_t size = 2 * wordSize;
  static constexpr bool judgesPairs = false;
  struct sums {};
  static constexpr std::uint64_t ones = 0x0101010101010101;
  static constexpr std::uint64_t highBits = 0x8080808080808080;
  // The automaton's state between blocks.
  struct carry {
    std::uint64_t at = automaton::Accept;
  };

  static word load(const char* from) noexcept {
    word bytes;
    std::memcpy(&bytes, from, sizeof bytes);
    return bytes;
  }
  // Lane i is byte i of the text.
  static std::uint64_t lanes(const char* from) noexcept {
    std::uint64_t w = load(from);
    if constexpr (std::endian::native == std::endian::big) {
      w = __builtin_bswap64(w);
    }
    return w;
  }
  static bool ascii(word bytes) noexcept { return (bytes & highBits) == 0; }
  static bool asciiAt(const char* from) noexcept {
    return ascii(load(from) | load(from + wordSize));
  }
  static void copy(char* to, const char* from) noexcept { std::memcpy(to, from, size); }
  static bool carries(const carry& state) noexcept { return automaton::of(state.at) != 0; }

  // Marks (a lane's high bit) of the ASCII bytes to escape. A borrow can
  // also mark a lane above a marked one, never below it, so the lowest mark
  // is exact.
  static constexpr std::uint64_t below(std::uint64_t v, unsigned n) noexcept {
    return (v - ones * n) & ~v & highBits;
  }
  static constexpr std::uint64_t asciiStops(std::uint64_t w) noexcept {
    std::uint64_t stops = below(w, firstPlain);
    for (const laneTest test : otherEscapeTests) {
      stops |= below((w | (ones * test.set)) ^ (ones * test.equals), 1);
    }
    return stops;
  }
  static constexpr std::size_t firstLane(std::uint64_t marks) noexcept {
    return marks == 0 ? wordSize : static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  }

  // Walks the block and the character it may leave open (`lookahead`
  // bytes on); whether both hold only characters that stand for
  // themselves and escaped ASCII. `state` is then the automaton's state at
  // the block's end. `added` is what the escaped bytes add when `counted`;
  // otherwise its bit i is set where word i of the block holds escaped
  // bytes, which the rows ORed tell in one operation a byte, not two.
  template <bool counted>
  static bool walk(const char* from, std::uint64_t& state, std::uint64_t& added) noexcept {
    const auto& rows = automaton::rows;
    const auto byte = [from](std::size_t i) { return static_cast<unsigned char>(from[i]); };
    std::uint64_t at = state;
    std::uint64_t firstMarks = 0;
    std::uint64_t secondMarks = 0;
    for (std::size_t i = 0; i < size; ++i) {
      const std::uint64_t row = rows[byte(i)];
      at = row >> (at & 63);
      if constexpr (counted) {
        added = computedHere(added + (row >> 60));
      } else if (i < wordSize) {
        firstMarks = computedHere(firstMarks | row);
      } else {
        secondMarks = computedHere(secondMarks | row);
      }
    }
    if constexpr (!counted) {
      added = (firstMarks >> 60 != 0 ? 1u : 0u) | (secondMarks >> 60 != 0 ? 2u : 0u);
    }
    // A character left open ends within the lookahead, in Accept, unless
    // it is not plain; past that, bytes of the next block do not count,
    // for the lookahead's rows keep Accept. The test is then one state, not
    // a branch per step, which text in any script but English would
    // mispredict.
    const auto& aheadRows = automaton::aheadRows;
    const std::uint64_t ahead1 = aheadRows[byte(size)] >> (at & 63);
    const std::uint64_t ahead2 = aheadRows[byte(size + 1)] >> (ahead1 & 63);
    const std::uint64_t ahead3 = aheadRows[byte(size + 2)] >> (ahead2 & 63);
    static_assert(lookahead == 3 && automaton::Accept == 0);
    const bool closed = (ahead3 & 63) == 0;
    state = at;
    return closed;
  }

  // Escaped ASCII adds its growth; a block the automaton stops in is left
  // to the lane tests, which stop at each escaped byte too.
  static std::size_t measureScan(const char* from, carry& state, std::uint64_t& measured) noexcept {
    std::uint64_t growth = 0;
    std::uint64_t at = state.at;
    if (walk<true>(from, at, growth)) {
      state.at = at;
      measured += growth;
      return size;
    }
    return exactScan(from, state);
  }

  // A scan for escaping of the block at `from`, already copied to `to`.
  // When its only stops are escaped ASCII bytes and `room` holds the
  // longest forms, the words that hold them are written again byte by byte
  // from `byteForms`, with no branch on the bytes; any other stop is left
  // to the lane tests.
  static std::size_t escapeScan(const char* from, std::size_t, char* to, std::size_t room,
                                carry& state, std::size_t& put) noexcept {
    std::uint64_t escapes = 0;
    std::uint64_t at = state.at;
    if (!walk<false>(from, at, escapes) ||
        (escapes != 0 && room < size * longestForm + sizeof(asciiForm))) {
      const std::size_t consumed = exactScan(from, state);
      put += consumed;
      return consumed;
    }
    state.at = at;
    if (escapes == 0) {
      put += size;
      return size;
    }
    // Escapes in the first word only (`escapes` 1): it is written again and the
    // second is copied after its forms. In the second only (2): the first
    // is in place and the second is written again. In both (3): both are
    // written again. The most written is 48 + 42 + 8 bytes (3), within the
    // room asked for above.
    static_assert(size == 2 * wordSize);
    const std::size_t start = (escapes & 1) != 0 ? 0 : wordSize;
    std::size_t written = start + writeForms(to + start, from + start, wordSize);
    if (escapes == 3) {
      written += writeForms(to + written, from + wordSize, wordSize);
    } else {
      // In case 2 this copy lands past the block's form, where nothing
      // reads it.
      std::memcpy(to + written, from + wordSize, wordSize);
      written += wordSize - start;
    }
    put += written;
    return size;
  }

  // The lane tests, a word at a time: the bytes of the block before its
  // first stop.
  static std::size_t exactScan(const char* from, carry& state) noexcept {
    const auto scanWord = [&state](const char* at) {
      return scanLanes(lanes(at), lanes(at + 1), lanes(at + 2), lanes(at + 3), state);
    };
    const std::size_t first = scanWord(from);
    return first < wordSize ? first : wordSize + scanWord(from + wordSize);
  }

  // w holds a word, n1 to n3 the same from one to three bytes on.
  static constexpr std::size_t scanLanes(std::uint64_t w, std::uint64_t n1, std::uint64_t n2,
                                         std::uint64_t n3, carry& state) noexcept {
    std::uint64_t stops = asciiStops(w);
    const std::uint64_t high = w & highBits;
    // The lanes that continue a character the last word started.
    const std::uint64_t expected =
        highBits & ((std::uint64_t{1} << (8 * automaton::pending[automaton::of(state.at)])) - 1);
    if (high == 0) {
      state.at = automaton::Accept;
      return firstLane(stops);
    }
    // Exact tests from here on: a lane's high bit and the bits shifted into
    // it from the same lane.
    const auto cont = [](std::uint64_t v) { return v & ~(v << 1) & highBits; }; // 10xxxxxx
    const std::uint64_t lead2 = high & (w << 1);                                // 11xxxxxx
    const std::uint64_t lead3 = lead2 & (w << 2);                               // 111xxxxx
    const std::uint64_t lead4 = lead3 & (w << 3);                               // 1111xxxx
    const auto exactly = [](std::uint64_t v, unsigned c) {
      const std::uint64_t x = v ^ (ones * c);
      return ~(((x & ~highBits) + ~highBits) | x) & highBits;
    };
    const std::uint64_t nibbleAbove4 = (((w & (ones * 0x0F)) + ones * 0x0B) & (ones * 0x10)) << 3;
    const std::uint64_t nextFromA0 = (n1 << 2) & highBits;
    const std::uint64_t nextFrom90 = ((n1 << 2) | (n1 << 3)) & highBits;
    stops |= (lead2 & ~cont(n1)) | (lead3 & ~cont(n2)) | (lead4 & ~cont(n3)) |
             (cont(w) & ~((lead2 << 8) | (lead3 << 16) | (lead4 << 24) | expected)) |
             // C0, C1 and F5 to FF start nothing; overlong forms, surrogates
             // and code points past U+10FFFF are told by the second byte.
             exactly(w & (ones * 0xFE), 0xC0) | (lead4 & nibbleAbove4) |
             (exactly(w, 0xE0) & ~nextFromA0) | (exactly(w, 0xED) & nextFromA0) |
             (exactly(w, 0xF0) & ~nextFrom90) | (exactly(w, 0xF4) & nextFrom90) |
             (exactly(w, 0xE2) & exactly(n1, 0x80) & exactly(n2 | ones, 0xA9));
    // The character the word leaves open waits for as many continuation
    // bytes as lanes it marks in the next word. The marks fill lanes from
    // the first on, so the highest tells how many (x86-64's base set has no
    // popcount instruction).
    const auto open =
        static_cast<unsigned>(std::bit_width((lead2 >> 56) | (lead3 >> 48) | (lead4 >> 40)) / 8);
    state.at = 6u * (open == 0 ? automaton::Accept : automaton::Cont1 + open - 1);
    return firstLane(stops);
  }

  // The size of the escaped form of the ASCII words from `at` on, up to
  // the first word with another byte or the last whole word. Each byte's
  // form is read off the table: no branch on whether a word holds an
  // escape, which text with escapes every few words mispredicts, and fewer
  // operations than lane tests.
  static std::uint64_t measureAsciiBlocks(std::string_view text, std::size_t& at) noexcept {
    std::uint64_t measured = 0;
    while (text.size() - at >= wordSize) {
      const word bytes = load(text.data() + at);
      if (!ascii(bytes)) {
        break;
      }
      // The bytes are taken from the word, not loaded again: the table's
      // loads are what this loop waits on. A big-endian machine takes them
      // in the other order, which the sum does not mind.
      for (std::size_t i = 0; i < wordSize; ++i) {
        measured += asciiForms[(bytes >> (8 * i)) & 0x7F].length;
      }
      at += wordSize;
    }
    return measured;
  }

  // Escapes the ASCII blocks from `at` on, up to the first block with
  // another byte, or too little text or room left. A block with escapes is
  // written byte by byte from the table, with no branch on the bytes.
  static void escapeAsciiBlocks(std::string_view text, std::size_t& at, std::span<char> out,
                                std::size_t& put) noexcept {
    const char* in = text.data();
    char* to = out.data();
    while (text.size() - at >= size && out.size() - put >= (longestForm + 1) * size) {
      if (!asciiAt(in + at)) {
        return;
      }
      if ((asciiStops(lanes(in + at)) | asciiStops(lanes(in + at + wordSize))) == 0) {
        copy(to + put, in + at);
        put += size;
      } else {
        put += writeForms(to + put, in + at, size);
      }
      at += size;
    }
  }
};

// The word scanner's lane tests agree with the table on every byte value at
// every lane of a word of plain letters.
static_assert([] {
  for (unsigned c = 0; c < 256; ++c) {
    for (unsigned lane = 0; lane < wordBlocks::wordSize; ++lane) {
      const std::uint64_t letters = wordBlocks::ones * 'a';
      const auto at = [&](unsigned shift) {
        const unsigned place = 8 * (lane - shift);
        return lane < shift
                   ? letters
                   : (letters & ~(std::uint64_t{0xFF} << place)) | std::uint64_t{c} << place;
      };
      wordBlocks::carry state;
      if (wordBlocks::scanLanes(at(0), at(1), at(2), at(3), state) !=
          (isPlainAscii(c) ? wordBlocks::wordSize : lane)) {
        return false;
      }
    }
  }
  return true;
}());

#if defined(__SSE2__)
namespace sse2 {
#include "json_vector.inc"
} // namespace sse2

struct sse2Lanes {
  using vector = __m128i;
  static constexpr std::size_t size = 16;
  // Whether the lanes' code has a popcount instruction: not in x86-64's
  // base set.
  static constexpr bool popcount = false;
  // SSE2 has no byte shuffle to look bytes up with.
  static constexpr bool shuffles = false;
  static vector load(const char* from) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  }
  static void store(char* to, vector bytes) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
  }
  static void copy16(char* to, const char* from) noexcept { store(to, load(from)); }
  static unsigned maskOf(vector v) noexcept { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
  static vector set(unsigned char c) noexcept { return _mm_set1_epi8(static_cast<char>(c)); }
  static vector same(vector a, vector b) noexcept { return _mm_cmpeq_epi8(a, b); }
  static vector greater(vector a, vector b) noexcept { return _mm_cmpgt_epi8(a, b); }
  static vector add(vector a, vector b) noexcept { return _mm_add_epi8(a, b); }
  static vector sub(vector a, vector b) noexcept { return _mm_sub_epi8(a, b); }
  // The sum of the bytes. The sum of each half fits in 16 bits and is read
  // as 32, which 32-bit x86 with SSE2 has too.
  static std::uint64_t sum(vector v) noexcept {
    const __m128i sums = _mm_sad_epu8(v, _mm_setzero_si128());
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
};
using sse2Blocks = sse2::vectorBlocks<sse2Lanes>;
#endif

#if defined(__x86_64__)
// SSSE3 adds the byte shuffle that judges blocks by table lookups to SSE2's
// 16-byte blocks, for x86-64 processors without AVX2 (low-power ones among
// them, into the 2020s). As with AVX2 below, and for the same reasons, only
// the functions between its pragmas and its two entries are compiled for it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3")
#endif
namespace ssse3 {
#include "json_vector.inc"
} // namespace ssse3

struct ssse3Lanes : sse2Lanes {
  static constexpr bool shuffles = true;
  static vector minus(vector a, vector b) noexcept { return _mm_subs_epu8(a, b); }
  static bool none(vector v) noexcept {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF;
  }
  static bool noneOf(vector v, vector bits) noexcept { return none(_mm_and_si128(v, bits)); }
  static vector andNot(vector a, vector b) noexcept { return _mm_andnot_si128(a, b); }
  static vector addSums(vector sums, vector v) noexcept {
    return _mm_add_epi64(sums, _mm_sad_epu8(v, _mm_setzero_si128()));
  }
  static std::uint64_t total(vector sums) noexcept {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(sums, 8)));
  }
  // The first 16 of the 32 bytes, a table's entries once.
  static vector fixed(const std::array<std::uint8_t, 32>& bytes) noexcept {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes.data()));
  }
  static vector highHalves(vector v) noexcept {
    return _mm_and_si128(_mm_srli_epi16(v, 4), fixed(pairs::splat<15>));
  }
  static vector lowHalves(vector v) noexcept { return _mm_and_si128(v, fixed(pairs::splat<15>)); }
  static vector lookup(const std::array<std::uint8_t, 32>& table, vector index) noexcept {
    return _mm_shuffle_epi8(fixed(table), index);
  }
};
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
using ssse3Blocks = ssse3::vectorBlocks<ssse3Lanes>;

// AVX2 is not part of the base instruction set of x86-64, and the executable
// must run on any processor of it. Only the functions between these pragmas
// and the two entries below are compiled for AVX2 (and POPCNT, which every
// processor with AVX2 has), never the whole file
// (which would let the linker hand an inline function built for AVX2 to the
// other paths), and they are reached only when the processor and the
// system have it (hasAvx2). Each entry takes in whole everything it calls
// from this file, the block loop among it, but for a group's rarer second
// looks (vectorBlocks::separatorsIn, addGroupGrowth), which only the
// scanners that judge by lookups (this one and SSSE3's) have and call.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")
#endif
namespace avx2 {
#include "json_vector.inc"
} // namespace avx2

struct avx2Lanes {
  using vector = __m256i;
  static constexpr std::size_t size = 32;
  static constexpr bool popcount = true;
  static constexpr bool shuffles = true;
  static vector load(const char* from) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
  }
  static void store(char* to, vector bytes) noexcept {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), bytes);
  }
  static void copy16(char* to, const char* from) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
  }
  static unsigned maskOf(vector v) noexcept {
    return static_cast<unsigned>(_mm256_movemask_epi8(v));
  }
  static vector set(unsigned char c) noexcept { return _mm256_set1_epi8(static_cast<char>(c)); }
  static vector same(vector a, vector b) noexcept { return _mm256_cmpeq_epi8(a, b); }
  static vector greater(vector a, vector b) noexcept { return _mm256_cmpgt_epi8(a, b); }
  static vector add(vector a, vector b) noexcept { return _mm256_add_epi8(a, b); }
  static vector sub(vector a, vector b) noexcept { return _mm256_sub_epi8(a, b); }
  // Each byte less `b`'s, 0 where that is below 0.
  static vector minus(vector a, vector b) noexcept { return _mm256_subs_epu8(a, b); }
  static bool none(vector v) noexcept { return _mm256_testz_si256(v, v) != 0; }
  // Whether no lane of `v` holds a bit of `bits`.
  static bool noneOf(vector v, vector bits) noexcept { return _mm256_testz_si256(v, bits) != 0; }
  static vector andNot(vector a, vector b) noexcept { return _mm256_andnot_si256(a, b); }
  // `sums` plus the sum of each eight bytes of `v`.
  static vector addSums(vector sums, vector v) noexcept {
    return _mm256_add_epi64(sums, _mm256_sad_epu8(v, _mm256_setzero_si256()));
  }
  static std::uint64_t total(vector sums) noexcept {
    const __m128i halves =
        _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(halves)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(halves, 8)));
  }
  static vector fixed(const std::array<std::uint8_t, 32>& bytes) noexcept {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes.data()));
  }
  static vector highHalves(vector v) noexcept {
    return _mm256_and_si256(_mm256_srli_epi16(v, 4), fixed(pairs::splat<15>));
  }
  static vector lowHalves(vector v) noexcept {
    return _mm256_and_si256(v, fixed(pairs::splat<15>));
  }
  // The entry of `table` (its 16 entries twice) for each lane's value,
  // which is below 16.
  static vector lookup(const std::array<std::uint8_t, 32>& table, vector index) noexcept {
    return _mm256_shuffle_epi8(fixed(table), index);
  }
  static std::uint64_t sum(vector v) noexcept { return total(addSums(_mm256_setzero_si256(), v)); }
};
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
using avx2Blocks = avx2::vectorBlocks<avx2Lanes>;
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

// Where the blocks judged by lookups end inside a character: how many bytes
// back it starts. The text before `at` is valid UTF-8 from a character on.
std::size_t openBefore(const char* in, std::size_t at) noexcept {
  for (std::size_t back = 1; back <= 3; ++back) {
    const auto c = static_cast<unsigned char>(in[at - back]);
    if ((c & 0xC0u) != 0x80u) {
      const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      return length > back ? back : 0;
    }
  }
  return 0;
}

// A run of blocks that ends for want of input or room may end inside a
// character: how many bytes back that character starts.
template <class blocks>
std::size_t straddling(const char* in, std::size_t at,
                       const typename blocks::carry& state) noexcept {
  if (!blocks::carries(state)) {
    return 0;
  }
  std::size_t back = 1;
  while ((static_cast<unsigned char>(in[at - back]) & 0xC0u) == 0x80u) {
    ++back;
  }
  return back;
}

// Where a run may be judged a group of blocks at a time: once it has gone
// on for a warm-up, a group's length at first. All of a group's blocks are
// judged before its test, and a test that fails costs a group's work for
// nothing: each failure doubles the warm-up, and the next group is tried
// that far past the one that failed, as in text with invalid bytes every few
// blocks; a group that passes sets it back to a group's length. Measuring
// passes a group with escaped bytes, escaping does not (it copies a group
// whole).
template <class blocks>
constexpr std::size_t groupOf = [] {
  if constexpr (blocks::judgesPairs) {
    return blocks::groupSize;
  } else {
    return std::size_t{0};
  }
}();
constexpr std::size_t maxWarmUpGroups = 32;

// After a run's groups from `at` on: `taken` bytes of them passed, and
// `failed` when the next one, which would fit, did not.
void paceGroups(std::size_t group, std::size_t taken, bool failed, std::size_t at,
                std::size_t& warmUp, std::size_t& groupsFrom) noexcept {
  if (taken != 0) {
    warmUp = group;
  }
  if (failed) {
    warmUp = std::min(2 * warmUp, maxWarmUpGroups * group);
    groupsFrom = at + warmUp;
  }
}

// Measures the characters that start in the first `stop` bytes of `text`,
// and perhaps a few after them: the blocks read on past `stop` where the
// text goes on, as they would with no stop.
template <class blocks>
escapeProgress measureWith(std::string_view text, textEnd end, std::size_t stop) noexcept {
  constexpr std::size_t span = blocks::size + lookahead;
  stop = std::min(stop, text.size());
  std::uint64_t size = 0;
  std::size_t at = 0;
  constexpr std::size_t group = groupOf<blocks>;
  std::size_t warmUp = group;
  // Blocks and groups start before `stop`.
  const std::string_view ascii = text.substr(0, stop + blocks::size - 1);
  const std::size_t groupsEnd =
      text.size() < span ? 0 : std::min(text.size() - lookahead, stop + group - 1);
  while (at < stop && text.size() - at >= span) {
    if (blocks::asciiAt(text.data() + at)) {
      size += blocks::measureAsciiBlocks(ascii, at);
      continue;
    }
    typename blocks::carry state;
    std::size_t plain = 0;
    const std::size_t run = at;
    bool judged = false; // whether the block before was judged by lookups
    typename blocks::sums growth{};
    std::size_t groupsFrom = run + warmUp;
    while (at < stop && text.size() - at >= span) {
      if constexpr (blocks::judgesPairs) {
        if (at != run) {
          if (at >= groupsFrom && groupsEnd - at >= group) {
            const std::size_t passed =
                blocks::measuredGroupsAfterPlain(text.data() + at, groupsEnd - at, growth);
            size += passed;
            at += passed;
            if (passed != 0) {
              judged = true;
            }
            const bool failed = at < stop && groupsEnd - at >= group;
            paceGroups(group, passed, failed, at, warmUp, groupsFrom);
            if (!failed) {
              continue;
            }
          }
          if (blocks::measuredAfterPlain(text.data() + at, growth)) {
            size += blocks::size;
            at += blocks::size;
            judged = true;
            continue;
          }
          if (judged) {
            const std::size_t back = openBefore(text.data(), at);
            size -= back;
            at -= back;
            judged = false;
            state = {};
          }
        }
      }
      if ((plain = blocks::measureScan(text.data() + at, state, size)) != blocks::size) {
        break;
      }
      size += blocks::size;
      at += blocks::size;
    }
    if constexpr (blocks::judgesPairs) {
      size += blocks::total(growth);
    }
    if (at >= stop || text.size() - at < span) {
      const std::size_t back =
          judged ? openBefore(text.data(), at) : straddling<blocks>(text.data(), at, state);
      size -= back;
      at -= back;
      break;
    }
    size += plain;
    at += plain;
    const std::size_t taken = measureOne(text, at, end, size);
    if (taken == 0) {
      return {at, static_cast<std::size_t>(size)};
    }
    at += taken;
  }
  while (at < std::min(stop, text.size())) {
    const std::size_t taken = measureOne(text, at, end, size);
    if (taken == 0) {
      break;
    }
    at += taken;
  }
  return {at, static_cast<std::size_t>(size)};
}

// Escapes as much of `text` as `out` holds whole characters of.
template <class blocks>
escapeProgress escapeWith(std::string_view text, textEnd end, std::span<char> out) noexcept {
  constexpr std::size_t span = blocks::size + lookahead;
  const char* in = text.data();
  char* to = out.data();
  const std::size_t length = text.size();
  const std::size_t room = out.size();
  std::size_t at = 0;
  std::size_t put = 0;
  constexpr std::size_t group = groupOf<blocks>;
  std::size_t warmUp = group;
  for (;;) {
    blocks::escapeAsciiBlocks(text, at, out, put);
    // The block is stored whole before it is looked at: its plain prefix is
    // then in place, and what follows is overwritten.
    typename blocks::carry state;
    std::size_t plain = blocks::size;
    const std::size_t run = at;
    bool judged = false; // whether the block before was judged by lookups
    std::size_t groupsFrom = run + warmUp;
    while (length - at >= span && room - put >= blocks::size) {
      blocks::copy(to + put, in + at);
      if constexpr (blocks::judgesPairs) {
        if (at != run) {
          const auto groupsFit = [&] {
            return length - at >= group + lookahead && room - put >= group;
          };
          if (at >= groupsFrom && groupsFit()) {
            const std::size_t copied = blocks::copiedPlainGroups(
                in + at, std::min(length - lookahead - at, room - put), to + put);
            at += copied;
            put += copied;
            if (copied != 0) {
              judged = true;
            }
            paceGroups(group, copied, groupsFit(), at, warmUp, groupsFrom);
            if (copied != 0) {
              continue; // to copy the block at `at`
            }
          }
          if (const auto escaped = blocks::plainAfterPlain(in + at)) {
            judged = true;
            if (*escaped == 0) {
              put += blocks::size;
              at += blocks::size;
              continue;
            }
            // Its escapes are written in place, or it stops at the first
            // where the room or the text left could run short.
            plain =
                blocks::escapeStops(in + at, length - at, to + put, room - put, {*escaped, 0}, put);
            at += plain;
            if (plain < blocks::size) {
              break;
            }
            continue;
          }
          if (judged) {
            const std::size_t back = openBefore(in, at);
            at -= back;
            put -= back;
            judged = false;
            state = {};
          }
        }
      }
      plain = blocks::escapeScan(in + at, length - at, to + put, room - put, state, put);
      at += plain;
      if (plain < blocks::size) {
        break;
      }
    }
    if (plain == blocks::size) {
      const std::size_t back = judged ? openBefore(in, at) : straddling<blocks>(in, at, state);
      at -= back;
      put -= back;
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

#if defined(__x86_64__)
[[gnu::target("ssse3"), gnu::flatten]] escapeProgress
measureSsse3(std::string_view text, textEnd end, std::size_t stop) noexcept {
  return measureWith<ssse3Blocks>(text, end, stop);
}

[[gnu::target("ssse3"), gnu::flatten]] escapeProgress
escapeSsse3(std::string_view text, textEnd end, std::span<char> out) noexcept {
  return escapeWith<ssse3Blocks>(text, end, out);
}

[[gnu::target("avx2,popcnt"), gnu::flatten]] escapeProgress
measureAvx2(std::string_view text, textEnd end, std::size_t stop) noexcept {
  return measureWith<avx2Blocks>(text, end, stop);
}

[[gnu::target("avx2,popcnt"), gnu::flatten]] escapeProgress
escapeAvx2(std::string_view text, textEnd end, std::span<char> out) noexcept {
  return escapeWith<avx2Blocks>(text, end, out);
}

// What libc found at start, which covers the system as well: AVX2 counts
// as active only where the system saves the registers' upper halves too.
// Asking the processor again would cost a trap to the hypervisor for each
// question on a virtual machine. POPCNT is asked for as well, though no
// processor has AVX2 without it.
bool hasAvx2() noexcept { return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(POPCNT); }
bool hasSsse3() noexcept { return CPU_FEATURE_ACTIVE(SSSE3); }
#endif

// The path that serves a request for `path` on this machine.
escapePath pathOnThisMachine(escapePath path) noexcept {
#if defined(__x86_64__)
  if (path == escapePath::Avx2 && !hasAvx2()) {
    path = escapePath::Ssse3;
  }
  return path == escapePath::Ssse3 && !hasSsse3() ? escapePath::Sse2 : path;
#elif defined(__SSE2__)
  return path == escapePath::Avx2 || path == escapePath::Ssse3 ? escapePath::Sse2 : path;
#else
  (void)path;
  return escapePath::Words;
#endif
}

escapeProgress escapeInto(escapePath path, std::string_view text, textEnd end,
                          std::span<char> out) noexcept {
  switch (pathOnThisMachine(path)) {
#if defined(__x86_64__)
  case escapePath::Avx2: return escapeAvx2(text, end, out);
  case escapePath::Ssse3: return escapeSsse3(text, end, out);
#endif
#if defined(__SSE2__)
  case escapePath::Sse2: return escapeWith<sse2Blocks>(text, end, out);
#endif
  default: return escapeWith<wordBlocks>(text, end, out);
  }
}

} // namespace

// The fastest path is the one that serves a request for AVX2.
escapePath defaultEscapePath() noexcept { return pathOnThisMachine(escapePath::Avx2); }

std::span<const escapePath> escapePaths() noexcept {
  static constexpr escapePath all[] = {escapePath::Words, escapePath::Sse2, escapePath::Ssse3,
                                       escapePath::Avx2};
  std::size_t count = 1;
  while (count < std::size(all) && all[count - 1] != defaultEscapePath()) {
    ++count;
  }
  return {all, count};
}

escapeProgress measureEscaped(std::string_view text, textEnd end, std::size_t stop,
                              escapePath path) noexcept {
  switch (pathOnThisMachine(path)) {
#if defined(__x86_64__)
  case escapePath::Avx2: return measureAvx2(text, end, stop);
  case escapePath::Ssse3: return measureSsse3(text, end, stop);
#endif
#if defined(__SSE2__)
  case escapePath::Sse2: return measureWith<sse2Blocks>(text, end, stop);
#endif
  default: return measureWith<wordBlocks>(text, end, stop);
  }
}

escapeProgress measureEscaped(std::string_view text, textEnd end, escapePath path) noexcept {
  return measureEscaped(text, end, text.size(), path);
}

escapeProgress measureEscaped(std::string_view text, textEnd end) noexcept {
  return measureEscaped(text, end, text.size(), defaultEscapePath());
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
  const escapeProgress done = escapeInto(path_, text, end, out.subspan(put));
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
  // A slice at a time where stretches are kept, so that they are found at a
  // finer grain than the source's windows. Each slice that holds nothing to
  // escape doubles the next one, up to maxVerbatimSlice, and one that holds
  // an escape sets it back to verbatimSlice: long plain text is measured in
  // few calls, and no more than maxVerbatimSlice around an escape is
  // escaped on later passes rather than copied.
  const bool keep = raw.immutable();
  std::size_t slice = keep ? verbatimSlice : SIZE_MAX;
  std::uint64_t at = 0;
  for (;;) {
    const result<rawPiece> piece = raw.window();
    if (!piece) {
      return failure{piece.error(), failedPart::Input};
    }
    const rawPiece& bytes = piece.value();
    std::string_view rest = bytes.Bytes;
    for (;;) {
      const bool whole = rest.size() <= slice;
      const escapeProgress measured = measureEscaped(
          rest, bytes.Last ? textEnd::Final : textEnd::More, slice, defaultEscapePath());
      escaped.size_ += measured.Produced;
      if (keep) {
        // Every escape is longer than what it stands for.
        const bool verbatim = measured.Produced == measured.Consumed;
        if (verbatim) {
          escaped.markVerbatim(at, at + measured.Consumed);
        }
        slice = verbatim ? std::min(2 * slice, maxVerbatimSlice) : verbatimSlice;
      }
      at += measured.Consumed;
      rest.remove_prefix(measured.Consumed);
      if (whole) {
        break;
      }
    }
    raw.consume(bytes.Bytes.size() - rest.size());
    if (bytes.Last) {
      break;
    }
  }
  raw.rewind();
  return escaped;
}

void escapedSource::markVerbatim(std::uint64_t begin, std::uint64_t end) {
  if (begin == end) {
    return;
  }
  if (!verbatim_.empty() && verbatim_.back().End == begin) {
    verbatim_.back().End = end;
  } else if (verbatim_.size() < maxStretches) {
    verbatim_.push_back({begin, end});
  }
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
    while (next_ < verbatim_.size() && verbatim_[next_].End <= at_) {
      ++next_;
    }
    const stretch* const verbatim = next_ < verbatim_.size() ? &verbatim_[next_] : nullptr;
    escapeProgress done{};
    if (verbatim != nullptr && verbatim->Begin <= at_ && !escaper_.holding()) {
      // The bytes of the first pass, which nothing can have changed, stand
      // for themselves: copied, not scanned again.
      done.Consumed = static_cast<std::size_t>(
          std::min<std::uint64_t>({verbatim->End - at_, bytes.Bytes.size(), capacity - filled}));
      std::memcpy(buffer + filled, bytes.Bytes.data(), done.Consumed);
      done.Produced = done.Consumed;
    } else {
      std::string_view text = bytes.Bytes;
      textEnd end = bytes.Last ? textEnd::Final : textEnd::More;
      if (verbatim != nullptr) {
        // The escaper stops just inside the next verbatim stretch; after a
        // form cut by the buffer's end, it only finishes that form.
        const std::uint64_t ahead =
            verbatim->Begin > at_ ? verbatim->Begin - at_ + verbatimLookahead : 0;
        if (ahead < text.size()) {
          text = text.substr(0, static_cast<std::size_t>(ahead));
          end = textEnd::More;
        }
      }
      done = escaper_.write(text, end, {buffer + filled, capacity - filled});
    }
    raw_->consume(done.Consumed);
    at_ += done.Consumed;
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
  at_ = 0;
  next_ = 0;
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
