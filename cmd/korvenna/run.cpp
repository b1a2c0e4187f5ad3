#include "run.hpp"

#include "envfile.hpp"
#include "environment.hpp"
#include "flags.hpp"
#include "input.hpp"
#include "network.hpp"
#include "redact.hpp"
#include "send.hpp"
#include "settings.hpp"
#include "text.hpp"

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <variant>

#include <unistd.h>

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

// The names of the variables set to a non-empty value.
std::set<std::string, std::less<>> setVariables() {
  std::set<std::string, std::less<>> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos && equals + 1 < text.size()) {
      names.emplace(text.substr(0, equals));
    }
  }
  return names;
}

using traceLine = std::function<void(const std::string&)>;

redactor secretsOf(const settings& resolved, const networkPolicy& policy) {
  redactor secrets;
  secrets.addSecret(resolved.Key);
  secrets.addUrl(resolved.Url);
  secrets.addUrl(policy.Proxies.Http.Url);
  secrets.addUrl(policy.Proxies.Https.Url);
  return secrets;
}

// Writes each line to `errors` when MIRDAX_DEBUG is 1; none otherwise.
traceLine debugTrace(std::FILE* errors, const redactor& secrets) {
  if (environmentValue("MIRDAX_DEBUG") != "1") {
    return {};
  }
  return [errors, &secrets](const std::string& line) {
    write(errors, secrets.apply("debug: " + line + "\n"));
  };
}

// Where each setting came from (values are not shown) and the trust store.
void traceSettings(const settings& resolved, const std::set<std::string, std::less<>>& before,
                   const networkPolicy& policy, const traceLine& trace) {
  for (const auto& [variable, source] : resolved.Sources) {
    std::string_view from = source;
    if (source == "variable" && !before.contains(variable)) {
      from = "env file";
    } else if (source == "unset" && variable == "MIRDAX_URL") {
      from = "default";
    }
    trace(std::string(variable) + ": " + std::string(from));
  }
  trace("trust store: " + (policy.Trust.Problem.empty() ? policy.Trust.Source
                                                        : "none (" + policy.Trust.Problem + ")"));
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

  const std::set<std::string, std::less<>> setBeforeEnvFile = setVariables();
  if (const std::optional<std::string> envFile = chooseEnvFile(given.EnvFile)) {
    if (const result<void> loaded = loadEnvFile(*envFile); !loaded) {
      return fatal(errors, "load " + quote(*envFile) + ": " + loaded.error());
    }
  }

  settings resolved = resolveSettings(given);
  const networkPolicy policy = readNetworkPolicy();
  const redactor secrets = secretsOf(resolved, policy);
  const auto fail = [&](std::string_view text) { return fatal(errors, secrets.apply(text)); };
  const traceLine trace = debugTrace(errors, secrets);
  if (trace) {
    traceSettings(resolved, setBeforeEnvFile, policy, trace);
  }
  std::string_view message = resolved.Message;
  inputText piped;
  if (message == "-") {
    result<inputText> read = readAll(input);
    if (!read) {
      return fail("read stdin: " + read.error());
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

  const result<std::string> answer = deliver(resolved, message, policy, trace);
  if (!answer) {
    return fail(answer.error());
  }
  write(output, answer.value());
  std::fputc('\n', output);
  if (std::fflush(output) != 0 || std::ferror(output)) {
    return fatal(errors, std::string("write stdout: ") + std::strerror(errno));
  }
  return 0;
}

} // namespace korvenna
