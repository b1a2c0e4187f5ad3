#include "run.hpp"

#include "envfile.hpp"
#include "flags.hpp"
#include "input.hpp"
#include "send.hpp"
#include "settings.hpp"
#include "text.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <variant>

#ifndef KORVENNA_DEFAULT_URL
#error "KORVENNA_DEFAULT_URL must name the default base URL"
#endif

namespace korvenna {
namespace {

// A diagnostic: the text and one line feed, unless it already ends in one.
int fatal(std::FILE* errors, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), errors);
  if (text.empty() || text.back() != '\n') {
    std::fputc('\n', errors);
  }
  std::fflush(errors);
  return 1;
}

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

} // namespace

int run(std::span<const std::string_view> arguments, std::FILE* input, std::FILE* output,
        std::FILE* errors) {
  const std::string_view programName = arguments.empty() ? "korvenna" : arguments.front();
  const parseOutcome parsed = parseFlags(arguments.empty() ? arguments : arguments.subspan(1));
  if (std::holds_alternative<helpRequested>(parsed)) {
    write(errors, usageListing(programName));
    return 0;
  }
  if (const auto* bad = std::get_if<usageError>(&parsed)) {
    write(errors, bad->message + "\n" + usageListing(programName));
    return 2;
  }
  const options& given = std::get<options>(parsed);

  if (const std::optional<std::string> envFile = chooseEnvFile(given.EnvFile)) {
    if (const result<void> loaded = loadEnvFile(*envFile); !loaded) {
      return fatal(errors, "load " + quote(*envFile) + ": " + loaded.error());
    }
  }

  settings resolved = resolveSettings(given);
  std::string_view message = resolved.Message;
  inputText piped;
  if (message == "-") {
    result<inputText> read = readAll(input);
    if (!read) {
      return fatal(errors, "read stdin: " + read.error());
    }
    piped = std::move(read).value();
    piped.dropTrailingLineFeeds();
    message = piped.view();
  }
  if (resolved.Key.empty()) {
    return fatal(errors, "API key required: --key or MIRDAX_KEY");
  }
  if (message.empty()) {
    return fatal(errors, "message required: --message or MIRDAX_MESSAGE");
  }
  if (resolved.Url.empty()) {
    resolved.Url = KORVENNA_DEFAULT_URL;
  }

  const result<std::string> answer = deliver(resolved, message);
  if (!answer) {
    return fatal(errors, answer.error());
  }
  write(output, answer.value());
  std::fputc('\n', output);
  if (std::fflush(output) != 0 || std::ferror(output)) {
    return fatal(errors, std::string("write stdout: ") + std::strerror(errno));
  }
  return 0;
}

} // namespace korvenna
