#pragma once

#include <cstdio>
#include <span>
#include <string_view>

namespace korvenna {

// The whole run: parses `arguments` (the program name first), loads the env
// file, resolves the settings, reads the message from `input` when it is
// "-", sends it and prints the answer on `output`. Diagnostics go to
// `errors`, one line each. Returns the exit status: 0 when the service
// accepted the message or help was asked for, 2 for a command-line error,
// 1 for every other failure.
int run(std::span<const std::string_view> arguments, std::FILE* input, std::FILE* output,
        std::FILE* errors);

} // namespace korvenna
