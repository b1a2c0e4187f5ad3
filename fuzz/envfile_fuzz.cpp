// Env-file loading over arbitrary file contents. The load fails exactly
// when a line is longer than the limit, naming the first such line; it
// never changes a variable that was already set to a non-empty value; every
// variable it sets has its name and value taken from the file. Between
// inputs the environment is put back as it was, so it does not grow.

#include "check.hpp"
#include "envfile.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

extern char** environ;

using fuzzing::check;

namespace {

std::string scratchPath;

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view pair(*entry);
    const std::size_t equals = pair.find('=');
    variables.emplace(pair.substr(0, equals),
                      equals == std::string_view::npos ? "" : pair.substr(equals + 1));
  }
  return variables;
}

void restoreEnvironment(const std::map<std::string, std::string>& before) {
  for (const auto& [name, value] : currentEnvironment()) {
    const auto kept = before.find(name);
    if (kept == before.end()) {
      ::unsetenv(name.c_str());
    } else if (kept->second != value) {
      ::setenv(name.c_str(), kept->second.c_str(), 1);
    }
  }
}

void removeScratch() { ::unlink(scratchPath.c_str()); }

// The first line longer than the limit, counting from 1, or 0.
std::size_t firstOverlongLine(std::string_view text) {
  std::size_t number = 1;
  for (std::size_t start = 0; start <= text.size(); ++number) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (end - start > korvenna::maxEnvLineLength) {
      return number;
    }
    start = end + 1;
  }
  return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A file system in memory when there is one: the file is rewritten for
  // every input, and a disk-backed one makes that the slowest step.
  const char* directory = std::getenv("TMPDIR");
  if (::access("/dev/shm", W_OK) == 0) {
    directory = "/dev/shm";
  } else if (directory == nullptr || *directory == '\0') {
    directory = "/tmp";
  }
  std::string pattern = std::string(directory) + "/korvenna-envfile-fuzz-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  check(fd >= 0, "a scratch file can be made");
  ::close(fd);
  scratchPath = pattern;
  std::atexit(removeScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view contents(reinterpret_cast<const char*>(data), size);
  std::FILE* file = std::fopen(scratchPath.c_str(), "wb");
  check(file != nullptr && std::fwrite(data, 1, size, file) == size && std::fclose(file) == 0,
        "the scratch file can be written");

  const std::map<std::string, std::string> before = currentEnvironment();
  const auto loaded = korvenna::loadEnvFile(scratchPath);
  const std::map<std::string, std::string> after = currentEnvironment();
  restoreEnvironment(before);

  const std::size_t overlong = firstOverlongLine(contents);
  if (overlong == 0) {
    check(static_cast<bool>(loaded), "a file without over-long lines loads");
  } else {
    check(!loaded && loaded.error() == "read " + scratchPath + ": line " +
                                           std::to_string(overlong) + " is longer than " +
                                           std::to_string(korvenna::maxEnvLineLength) + " bytes",
          "an over-long line fails the load, naming the line");
  }
  for (const auto& [name, value] : after) {
    const auto old = before.find(name);
    if (old != before.end() && old->second == value) {
      continue;
    }
    check(old == before.end() || old->second.empty(), "a non-empty variable is kept");
    check(contents.find(name) != std::string_view::npos, "a set name comes from the file");
    check(contents.find(value) != std::string_view::npos, "a set value comes from the file");
  }
  check(currentEnvironment() == before, "the environment is restored");
  return 0;
}
