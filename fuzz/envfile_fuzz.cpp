// The env-file parser over arbitrary text. Parsing fails exactly when a line
// is longer than the limit, naming the first such line; it never changes a
// variable that was already set to a non-empty value; every variable it sets
// has its name and value taken from the text. The text is handed over in
// pieces, so that lines also cross the boundaries between them.
//
// ENV_LINE_LIMIT is the line limit: a small one lets short inputs reach it,
// the file reader's own one is fuzzed in a shorter run.

#include "check.hpp"
#include "envfile.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

extern char** environ;

using fuzzing::check;

namespace {

constexpr std::size_t lineLimit = ENV_LINE_LIMIT;

// The process environment as it was at the start, taken once, with the
// variables set by one input on top; the real environment stays untouched.
class environmentStandIn final : public korvenna::variableStore {
public:
  explicit environmentStandIn(const std::map<std::string, std::string>& start) : start_(start) {}

  bool isFilled(const std::string& name) const override {
    const auto set = set_.find(name);
    if (set != set_.end()) {
      return !set->second.empty();
    }
    const auto started = start_.find(name);
    return started != start_.end() && !started->second.empty();
  }
  korvenna::result<void> set(const std::string& name, const std::string& value) override {
    check(!isFilled(name), "a non-empty variable is kept");
    check(contents.find(name) != std::string_view::npos, "a set name comes from the text");
    check(contents.find(value) != std::string_view::npos, "a set value comes from the text");
    set_[name] = value;
    return {};
  }

  std::string_view contents;

private:
  const std::map<std::string, std::string>& start_;
  std::map<std::string, std::string> set_;
};

std::map<std::string, std::string> startEnvironment;

// The first line longer than the limit, counting from 1, or 0.
std::size_t firstOverlongLine(std::string_view text) {
  std::size_t number = 1;
  for (std::size_t start = 0; start <= text.size(); ++number) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (end - start > lineLimit) {
      return number;
    }
    start = end + 1;
  }
  return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view pair(*entry);
    const std::size_t equals = pair.find('=');
    startEnvironment.emplace(pair.substr(0, equals),
                             equals == std::string_view::npos ? "" : pair.substr(equals + 1));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view contents(reinterpret_cast<const char*>(data), size);
  environmentStandIn environment(startEnvironment);
  environment.contents = contents;
  korvenna::envFileParser parser(environment, lineLimit);
  // Piece sizes from 1 to 61 bytes, different from one input to the next.
  const std::size_t pieceSize = 1 + size % 61;
  korvenna::result<void> parsed;
  for (std::size_t at = 0; parsed && at < size; at += pieceSize) {
    parsed = parser.feed(contents.substr(at, pieceSize));
  }
  if (parsed) {
    parsed = parser.finish();
  }

  const std::size_t overlong = firstOverlongLine(contents);
  if (overlong == 0) {
    check(static_cast<bool>(parsed), "a text without over-long lines is applied");
  } else {
    check(!parsed && parsed.error() == "line " + std::to_string(overlong) + " is longer than " +
                                           std::to_string(lineLimit) + " bytes",
          "an over-long line fails, naming the line");
  }
  return 0;
}
