#pragma once

#include "result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvenna {

// Longest line of an env file, carriage return included, line feed not.
inline constexpr std::size_t maxEnvLineLength = 65535;

// Where the pairs of an env file go: the process environment, or a stand-in.
class variableStore {
public:
  virtual ~variableStore() = default;
  // Whether `name` is set to a non-empty value.
  virtual bool isFilled(const std::string& name) const = 0;
  // Fails with the cause alone ("setenv NAME: ...").
  virtual result<void> set(const std::string& name, const std::string& value) = 0;
};

// Applies the NAME=value lines of env-file text, handed over in pieces of
// any size, to `store`, filling only variables that are unset or empty. It
// holds at most one line of `maxLineLength` bytes.
class envFileParser {
public:
  envFileParser(variableStore& store, std::size_t maxLineLength);

  // Applies every line that `piece` completes. Fails with "line N is longer
  // than MAX bytes" or "line N: " and the store's failure; lines applied
  // before stay applied.
  result<void> feed(std::string_view piece);
  // Applies a last line that has no line feed.
  result<void> finish();

private:
  result<void> applyLine(std::string_view line);

  variableStore& store_;
  std::size_t maxLineLength_;
  std::string line_;
  std::size_t lineNumber_ = 1;
};

// Applies the file at `path` to the process environment, lines up to
// maxEnvLineLength long, and returns the names of the variables it set.
// Fails with "open PATH: ..." or "read PATH: ..." (the parser's failures
// included); pairs applied before a failure stay applied.
result<std::vector<std::string>> loadEnvFile(const std::string& path);

// The env file of this run: `option` when non-empty, else ".env" when that
// entry exists in the working directory, else none.
std::optional<std::string> chooseEnvFile(const std::string& option);

} // namespace korvenna
