#include "run.hpp"

#include "envfile.hpp"
#include "environment.hpp"
#include "flags.hpp"
#include "http.hpp"
#include "input.hpp"
#include "network.hpp"
#include "redact.hpp"
#include "retry.hpp"
#include "send.hpp"
#include "settings.hpp"
#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvenna {
namespace {

// Writes the diagnostic with its terminal controls escaped and every secret
// in `secrets` masked, ending it in one line feed, and returns the exit
// status of a failed run. It goes out in pieces: an answer quoted in it may
// be megabytes long, and is never held escaped whole.
int reportFailure(std::FILE* errors, std::string_view text, const redactor& secrets = {}) {
  char last = '\0';
  redactor::stream masked(secrets, [&](std::string_view piece) {
    std::fwrite(piece.data(), 1, piece.size(), errors);
    last = piece.empty() ? last : piece.back();
  });
  escapeControls(text, [&](std::string_view piece) { masked.write(piece); });
  masked.finish();
  if (last != '\n') {
    std::fputc('\n', errors);
  }
  std::fflush(errors);
  return 1;
}

void writeText(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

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
  // A line may quote a server's answer: its controls are escaped, and its
  // line breaks too, so that each call stays one line.
  return [errors, &secrets](const std::string& line) {
    std::string shown = "debug: ";
    for (const char c : escapeControls(line)) {
      shown.append(c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c));
    }
    writeText(errors, secrets.apply(shown + "\n"));
  };
}

std::string_view sourceName(settingSource source) {
  switch (source) {
  case settingSource::Option: return "option";
  case settingSource::Variable: return "variable";
  case settingSource::EnvFile: return "env file";
  case settingSource::Default: return "default";
  case settingSource::Unset: break;
  }
  return "unset";
}

// Where each setting came from (values are not shown) and the trust store.
void traceSettings(const resolvedSettings& resolved, const networkPolicy& policy,
                   const traceLine& trace) {
  const auto table = settingTable();
  for (std::size_t row = 0; row < table.size() && row < resolved.Sources.size(); ++row) {
    if (table[row].Variable.empty()) {
      continue;
    }
    trace(std::string(table[row].Variable) + ": " + std::string(sourceName(resolved.Sources[row])));
  }
  const trustStore& trust = policy.Trust.store();
  trace("trust store: " + (trust.Problem.empty() ? trust.Source : "none (" + trust.Problem + ")"));
}

// The arguments the option scan left, which are ignored: a message given
// unquoted would go out cut at its first space. They may hold secrets of
// their own (an ignored "-key K", a URL with a password), masked with the
// ones the run knows.
void warnIgnored(std::FILE* errors, const std::vector<std::string>& ignored, redactor secrets) {
  for (std::size_t i = 0; i < ignored.size(); ++i) {
    const std::string_view argument = ignored[i];
    const std::string_view name =
        argument.substr(std::min(argument.find_first_not_of('-'), argument.size()));
    if (argument.starts_with('-') && name == "key" && i + 1 < ignored.size()) {
      secrets.addSecret(ignored[i + 1]);
    } else if (argument.starts_with('-') && name.starts_with("key=")) {
      secrets.addSecret(name.substr(4));
    }
    secrets.addUrl(argument);
  }
  std::string line = "warning: arguments after the options are ignored:";
  for (const std::string& argument : ignored) {
    line.append(" ").append(quote(argument));
  }
  line.append(" (quote a value that has spaces)\n");
  writeText(errors, secrets.apply(line));
}

// What -version prints and the debug trace starts with.
std::vector<std::string> versionLines() {
  std::vector<std::string> lines{"korvenna " KORVENNA_VERSION};
  for (std::string& library : libraryVersions()) {
    lines.push_back(std::move(library));
  }
  return lines;
}

} // namespace

int run(std::span<const std::string_view> arguments, std::FILE* input, std::FILE* output,
        std::FILE* errors) {
  const std::string_view programName = arguments.empty() ? "korvenna" : arguments.front();
  const parseOutcome parsed = parseFlags(arguments.empty() ? arguments : arguments.subspan(1));
  if (std::holds_alternative<helpRequested>(parsed)) {
    writeText(errors, usageListing(programName));
    return 0;
  }
  if (std::holds_alternative<versionRequested>(parsed)) {
    std::string listing;
    for (const std::string& line : versionLines()) {
      listing += line + "\n";
    }
    writeText(output, listing);
    if (std::fflush(output) != 0 || std::ferror(output)) {
      return reportFailure(errors, std::string("write stdout: ") + std::strerror(errno));
    }
    return 0;
  }
  if (const auto* bad = std::get_if<usageError>(&parsed)) {
    writeText(errors, bad->message + "\n" + usageListing(programName));
    return 2;
  }
  const settings& given = std::get<settings>(parsed);

  // The warning about ignored arguments comes first, before any other line,
  // but once the env file is in, so that it can mask the key the file holds.
  std::vector<std::string> fromEnvFile;
  if (const std::optional<std::string> envFile = chooseEnvFile(given.EnvFile)) {
    result<std::vector<std::string>> loaded = loadEnvFile(*envFile);
    if (!loaded) {
      if (!given.Ignored.empty()) {
        redactor known;
        known.addSecret(given.Key);
        known.addSecret(environmentValue("MIRDAX_KEY"));
        known.addUrl(given.Url);
        warnIgnored(errors, given.Ignored, known);
      }
      return reportFailure(errors, "load " + quote(*envFile) + ": " + loaded.error());
    }
    fromEnvFile = std::move(loaded).value();
  }

  const resolvedSettings resolved = resolveSettings(given, fromEnvFile);
  const networkPolicy policy = readNetworkPolicy();
  const redactor secrets = secretsOf(resolved.Values, policy);
  if (!given.Ignored.empty()) {
    warnIgnored(errors, given.Ignored, secrets);
  }
  const auto fail = [&](std::string_view text) { return reportFailure(errors, text, secrets); };
  const traceLine trace = debugTrace(errors, secrets);
  if (trace) {
    for (const std::string& line : versionLines()) {
      trace(line);
    }
    traceSettings(resolved, policy, trace);
  }
  if (const result<retryWindow> window = parseRetryWindow(resolved.Values.RetryFor); !window) {
    return fail(window.error());
  }
  // The message is raw bytes from here to the body: the option's text, or
  // standard input's, which is read in place when it is a regular file of
  // more than 2 MiB.
  const bool fromInput = resolved.Values.Message == "-";
  textSource fromOption(resolved.Values.Message);
  std::unique_ptr<rawSource> fromStdin;
  if (fromInput) {
    result<std::unique_ptr<rawSource>> read = readMessage(input);
    if (!read) {
      return fail("read stdin: " + read.error());
    }
    fromStdin = std::move(read).value();
  }
  rawSource& message = fromInput ? *fromStdin : fromOption;
  if (resolved.Values.Key.empty()) {
    return reportFailure(errors, "API key required: --key or MIRDAX_KEY");
  }
  if (message.length() == 0) {
    return reportFailure(errors, "message required: --message or MIRDAX_MESSAGE");
  }

  result<std::string> answer = deliver(resolved.Values, message, policy, trace);
  // The message's own failure, before or while it was sent, is a failure to
  // read it.
  if (!answer && answer.fault().part == failedPart::Input) {
    return fail("read stdin: " + answer.error());
  }
  if (!answer) {
    return fail(answer.error());
  }
  // In one piece, so that a reader gets the answer and its line feed
  // together. The line feed goes on in place: an answer may be as large as
  // the answer limit, and is not copied for it.
  std::string shown = std::move(answer).value();
  shown.push_back('\n');
  writeText(output, shown);
  if (std::fflush(output) != 0 || std::ferror(output)) {
    return reportFailure(errors, std::string("write stdout: ") + std::strerror(errno));
  }
  return 0;
}

} // namespace korvenna
