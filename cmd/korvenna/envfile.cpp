#include "envfile.hpp"

#include "text.hpp"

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

std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\'')) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

void applyLine(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#') {
    return;
  }
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) {
    return;
  }
  const std::string name(trim(line.substr(0, equals)));
  const std::string value(unquote(trim(line.substr(equals + 1))));
  // The environment cannot hold these; such a line is skipped like any
  // other malformed one.
  if (name.empty() || name.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos) {
    return;
  }
  const char* existing = std::getenv(name.c_str());
  if (existing != nullptr && existing[0] != '\0') {
    return;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

failure osFailure(const char* operation, const std::string& path, int error) {
  return failure{std::string(operation) + " " + path + ": " + std::strerror(error)};
}

} // namespace

result<void> loadEnvFile(const std::string& path) {
  const fileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return osFailure("open", path, errno);
  }
  // The line being read and one chunk of the file: memory stays bounded
  // whatever the file holds.
  const auto line = std::make_unique_for_overwrite<std::array<char, maxEnvLineLength>>();
  const auto chunk = std::make_unique_for_overwrite<std::array<char, 65536>>();
  std::size_t lineLength = 0;
  std::size_t lineNumber = 1;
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
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      const char byte = (*chunk)[i];
      if (byte == '\n') {
        std::string_view text(line->data(), lineLength);
        if (!text.empty() && text.back() == '\r') {
          text.remove_suffix(1);
        }
        applyLine(text);
        lineLength = 0;
        ++lineNumber;
      } else if (lineLength == line->size()) {
        return failure{"read " + path + ": line " + std::to_string(lineNumber) +
                       " is longer than " + std::to_string(maxEnvLineLength) + " bytes"};
      } else {
        (*line)[lineLength++] = byte;
      }
    }
  }
  if (lineLength > 0) {
    applyLine(std::string_view(line->data(), lineLength));
  }
  return {};
}

std::optional<std::string> chooseEnvFile(const std::string& option) {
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
