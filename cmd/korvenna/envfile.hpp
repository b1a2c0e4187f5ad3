#pragma once

#include "result.hpp"

#include <optional>
#include <string>

namespace korvenna {

// Longest line of an env file, carriage return included, line feed not.
inline constexpr std::size_t maxEnvLineLength = 65535;

// Applies the NAME=value lines of the file at `path` to the process
// environment, filling only variables that are unset or empty. Fails with
// "open PATH: ...", "read PATH: ..." or on a line longer than
// maxEnvLineLength; pairs applied before a failure stay applied.
result<void> loadEnvFile(const std::string& path);

// The env file of this run: `option` when non-empty, else ".env" when that
// entry exists in the working directory, else none.
std::optional<std::string> chooseEnvFile(const std::string& option);

} // namespace korvenna
