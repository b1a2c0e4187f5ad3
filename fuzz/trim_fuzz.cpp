// The trim rule over arbitrary bytes: the result is a part of the input,
// what it drops at either end is white space and nothing else, it neither
// starts nor ends with white space, and trimming it again changes nothing.

#include "check.hpp"
#include "text.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using fuzzing::check;

namespace {

// True when `part` decodes completely into White_Space characters.
bool allWhiteSpace(std::string_view part) {
  for (std::size_t at = 0; at < part.size();) {
    const fuzzing::utf8Char c = fuzzing::wellFormedAt(part, at);
    if (c.length == 0 || !fuzzing::hasWhiteSpaceProperty(c.codePoint)) {
      return false;
    }
    at += c.length;
  }
  return true;
}

// True when `text` ends with a whole White_Space character. Lead bytes are
// never continuation bytes, so a well-formed tail cannot belong to a longer
// character.
bool endsWithWhiteSpace(std::string_view text) {
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const fuzzing::utf8Char c = fuzzing::wellFormedAt(text, text.size() - length);
    if (c.length == length && fuzzing::hasWhiteSpaceProperty(c.codePoint)) {
      return true;
    }
  }
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view trimmed = korvenna::trim(input);

  check(trimmed.data() >= input.data() &&
            trimmed.data() + trimmed.size() <= input.data() + input.size(),
        "the result lies within the input");
  const auto start = static_cast<std::size_t>(trimmed.data() - input.data());
  check(allWhiteSpace(input.substr(0, start)), "only white space is dropped at the start");
  check(allWhiteSpace(input.substr(start + trimmed.size())),
        "only white space is dropped at the end");
  if (!trimmed.empty()) {
    const fuzzing::utf8Char first = fuzzing::wellFormedAt(trimmed, 0);
    check(first.length == 0 || !fuzzing::hasWhiteSpaceProperty(first.codePoint),
          "the result does not start with white space");
    check(!endsWithWhiteSpace(trimmed), "the result does not end with white space");
  }
  check(korvenna::trim(trimmed) == trimmed, "trimming is idempotent");
  return 0;
}
