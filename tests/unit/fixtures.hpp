/*
 * Gives a test an environment and a working directory of its own for the length of a scope. Each
 * constructor saves what was there before changing it, and the destructor puts it back. Both are
 * state of the whole process, so other threads see the change too.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace korvenna::testing {

// Restores every variable it was told about, set or unset, when it goes.
class environmentGuard {
public:
  explicit environmentGuard(std::vector<std::string> names) {
    for (std::string& name : names) {
      const char* value = std::getenv(name.c_str());
      // An empty optional marks a variable that was unset, so the destructor removes it instead of
      // setting it to an empty string.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name.c_str());
    }
  }
  environmentGuard(const environmentGuard&) = delete;
  environmentGuard& operator=(const environmentGuard&) = delete;
  ~environmentGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh directory made the working directory, removed afterwards.
class scopedTempDir {
public:
  scopedTempDir() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvenna-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    std::filesystem::current_path(path_);
  }
  scopedTempDir(const scopedTempDir&) = delete;
  scopedTempDir& operator=(const scopedTempDir&) = delete;
  ~scopedTempDir() {
    // Leaves the directory before deleting it, so the process keeps a working directory that
    // exists.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

} // namespace korvenna::testing
