/*
 * Reads NAME=value lines and puts them into a variable store, leaving variables that already hold
 * a value alone. loadEnvFile reads the file in chunks and passes each to envFileParser, whose feed
 * cuts out the lines and gives them to applyLine, which asks the store before it sets a pair. A
 * line split between chunks waits in line_ until its line feed arrives. Call finish once after the
 * last feed, or a last line without a line feed is lost.
 */
#include "envfile.hpp"

#include "text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvenna {
namespace {

class fileDescriptor {
public:
  explicit fileDescriptor(int fd) noexcept : fd_(fd) {}
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  ~fileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const noexcept { return fd_; }

private:
  int fd_;
};

// Removes one matching pair of quotes and interprets no escapes: "'a'" becomes 'a'. A lone quote
// stays, because the size check keeps one character from counting as both ends.
std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\'')) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// The error number comes in as an argument, so the string building here cannot change errno before
// it is read.
failure osFailure(const char* operation, const std::string& subject, int error) {
  return failure{std::string(operation) + " " + subject + ": " + std::strerror(error)};
}

class processEnvironment final : public variableStore {
public:
  bool isFilled(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    return value != nullptr && value[0] != '\0';
  }
  result<void> set(const std::string& name, const std::string& value) override {
    // The 1 allows overwriting: a variable that is set but empty counts as unfilled, and with 0 it
    // would keep its empty value.
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
      return osFailure("setenv", name, errno);
    }
    // A name can arrive twice, as with A= followed by A=x, since the empty value leaves it
    // unfilled; it is still listed once.
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
    return {};
  }

  std::vector<std::string> names;
};

} // namespace

envFileParser::envFileParser(variableStore& store, std::size_t maxLineLength)
    : store_(store), maxLineLength_(maxLineLength) {
  line_.reserve(maxLineLength);
}

result<void> envFileParser::feed(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t end = piece.find('\n');
    const std::string_view part = piece.substr(0, end);
    // line_ never grows past maxLineLength_, so the subtraction cannot wrap. With a limit of 10
    // and 7 bytes held, a part of 4 fails and one of 3 fits.
    if (part.size() > maxLineLength_ - line_.size()) {
      return failure{"line " + std::to_string(lineNumber_) + " is longer than " +
                     std::to_string(maxLineLength_) + " bytes"};
    }
    if (end == std::string_view::npos) {
      line_.append(part);
      break;
    }
    // A line that lies whole in `piece` is not copied.
    std::string_view line = part;
    if (!line_.empty()) {
      line = line_.append(part);
    }
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (result<void> applied = applyLine(line); !applied) {
      return failure{"line " + std::to_string(lineNumber_) + ": " + applied.error()};
    }
    // Cleared only after applyLine has returned, because `line` may be a view into line_.
    line_.clear();
    ++lineNumber_;
    piece.remove_prefix(end + 1);
  }
  return {};
}

result<void> envFileParser::finish() {
  if (line_.empty()) {
    return {};
  }
  result<void> applied = applyLine(line_);
  line_.clear();
  if (!applied) {
    return failure{"line " + std::to_string(lineNumber_) + ": " + applied.error()};
  }
  return {};
}

result<void> envFileParser::applyLine(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#') {
    return {};
  }
  // The first equals sign splits the line, so A=b=c gives A the value b=c. Trimming comes before
  // unquoting, which leaves spaces inside the quotes in the value.
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) {
    return {};
  }
  const std::string name(trim(line.substr(0, equals)));
  const std::string value(unquote(trim(line.substr(equals + 1))));
  // The environment cannot hold these; such a line is skipped like any
  // other malformed one.
  if (name.empty() || name.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos) {
    return {};
  }
  // The first non-empty value wins: with A=1 and then A=2, A stays 1, and a value from before the
  // file beats both.
  if (store_.isFilled(name)) {
    return {};
  }
  return store_.set(name, value);
}

result<std::vector<std::string>> loadEnvFile(const std::string& path) {
  const fileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return osFailure("open", path, errno);
  }
  processEnvironment environment;
  envFileParser parser(environment, maxEnvLineLength);
  // One chunk of the file and one line: memory stays bounded whatever the
  // file holds.
  const auto chunk = std::make_unique_for_overwrite<std::array<char, 65536>>();
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk->data(), chunk->size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return osFailure("read", path, errno);
    }
    if (got == 0) {
      break;
    }
    if (result<void> fed = parser.feed({chunk->data(), static_cast<std::size_t>(got)}); !fed) {
      return failure{"read " + path + ": " + fed.error()};
    }
  }
  if (result<void> last = parser.finish(); !last) {
    return failure{"read " + path + ": " + last.error()};
  }
  // Without the move the list would be copied, since a member of a local object is not moved
  // implicitly on return.
  return std::move(environment.names);
}

std::optional<std::string> chooseEnvFile(const std::string& option) {
  // The option is returned without a look at the disk, so a wrong path shows up as loadEnvFile's
  // open failure.
  if (!option.empty()) {
    return option;
  }
  struct stat entry {};
  if (::stat(".env", &entry) == 0) {
    return std::string(".env");
  }
  return std::nullopt;
}

} // namespace korvenna
