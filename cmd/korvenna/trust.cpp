/*
 * Picks the certificates that TLS connections are checked against: a bundle file, a list of hashed
 * directories, or both. The choice goes through a probe of callbacks, so it touches no file
 * itself; the real probe supplies the file system checks. Reading a pipe or device is a separate
 * step on a store already chosen, because its bytes come only once. A failure is carried as text
 * in the store, not thrown, and an empty problem string means success throughout.
 */
#include "trust.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvenna {
namespace {

// Opened without waiting: a FIFO with no writer would block the open.
int openWithoutWaiting(const std::string& path) {
  // O_NONBLOCK stays in force after the open: a read with no data ready fails with EAGAIN instead
  // of hanging, which the time limit in readStreamedBundle depends on.
  return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// The largest bundle read from a stream; the system bundles are a few
// hundred KiB.
constexpr std::size_t maxStreamedBundle = 4u << 20;

// unique_ptr skips its deleter for a null pointer, so a failed opendir never reaches closedir.
struct dirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using dirHandle = std::unique_ptr<DIR, dirCloser>;

constexpr std::array<const char*, 2> systemDirectories{"/etc/ssl/certs", "/etc/pki/tls/certs"};

// Tried in this order; the first usable one wins.
constexpr std::array<const char*, 6> systemBundles{
    "/etc/ssl/certs/ca-certificates.crt",                // Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                  // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", // RHEL, CentOS
    "/etc/ssl/ca-bundle.pem",                            // openSUSE
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
};

// "" when one of the ":"-separated directories can be used, else the
// problem of each.
std::string directoryProblem(const std::string& list, const trustProbe& probe) {
  std::string problems;
  // "/a::/b" gives "/a", then an empty entry that is skipped, then "/b"; start becomes 7, past the
  // size of 6, and the loop ends.
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string directory = list.substr(start, end - start);
    start = end + 1;
    if (directory.empty()) {
      continue;
    }
    const std::string problem = probe.Directory(directory);
    // One usable directory is enough, so problems collected from earlier entries are dropped.
    if (problem.empty()) {
      return {};
    }
    problems += (problems.empty() ? "" : ", ") + directory + ": " + problem;
  }
  // A list of nothing but colons has no entry to blame, yet must not return "", which would mean
  // usable.
  return problems.empty() ? "empty" : problems;
}

} // namespace

trustStore chooseTrustStore(const std::string& certFile, const std::string& certDirectory,
                            const trustProbe& probe) {
  if (!certFile.empty() || !certDirectory.empty()) {
    const std::string fileProblem = certFile.empty() ? "" : probe.File(certFile);
    const std::string directoryProblems =
        certDirectory.empty() ? "" : directoryProblem(certDirectory, probe);
    // An unset variable also has an empty problem, so being set is tested as well.
    const bool fileUsable = !certFile.empty() && fileProblem.empty();
    const bool directoryUsable = !certDirectory.empty() && directoryProblems.empty();
    trustStore store;
    std::string notes;
    if (!certFile.empty() && !fileUsable) {
      notes = "SSL_CERT_FILE " + certFile + ": " + fileProblem;
    }
    if (!certDirectory.empty() && !directoryUsable) {
      notes += (notes.empty() ? "SSL_CERT_DIR " : "; SSL_CERT_DIR ") + directoryProblems;
    }
    if (fileUsable) {
      store.File = certFile;
      store.Source = "SSL_CERT_FILE " + certFile;
    }
    if (directoryUsable) {
      // The list is kept whole, including entries that could not be used.
      store.Directory = certDirectory;
      store.Source +=
          (store.Source.empty() ? "SSL_CERT_DIR " : " and SSL_CERT_DIR ") + certDirectory;
    }
    // Source is still empty only when neither variable gave something usable.
    if (store.Source.empty()) {
      store.Problem = notes;
    } else if (!notes.empty()) {
      store.Source += " (" + notes + ")";
    }
    // Once either variable is set, the system locations are not tried, even if both variables
    // failed.
    return store;
  }
  for (const char* directory : systemDirectories) {
    // Being readable is not enough here: a directory without hash links is passed over in favour
    // of a bundle.
    if (probe.HasHashLinks(directory)) {
      return {"", directory, std::string("system directory ") + directory, ""};
    }
  }
  for (const char* bundle : systemBundles) {
    if (probe.File(bundle).empty()) {
      return {bundle, "", std::string("system bundle ") + bundle, ""};
    }
  }
  return {"", "", "",
          "no system certificates: no hashed directory (/etc/ssl/certs, /etc/pki/tls/certs) "
          "and no bundle; set SSL_CERT_FILE or SSL_CERT_DIR"};
}

trustProbe systemProbe() {
  trustProbe probe;
  probe.File = [](const std::string& path) -> std::string {
    // A stream is read when the store is used, and not even opened here:
    // a writer that finds its reader gone before it wrote fails.
    struct stat status {};
    if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
      return access(path.c_str(), R_OK) == 0 ? "" : std::strerror(errno);
    }
    const int fd = openWithoutWaiting(path);
    if (fd < 0) {
      return std::strerror(errno);
    }
    char byte = 0;
    // Opening a directory read-only succeeds, but reading it fails, so this one byte rejects
    // directories as well as empty files.
    const ssize_t got = pread(fd, &byte, 1, 0);
    // Saved first, since close may change errno.
    const int error = errno;
    close(fd);
    if (got < 0) {
      return std::strerror(error);
    }
    return got == 0 ? "empty file" : "";
  };
  probe.Directory = [](const std::string& path) -> std::string {
    const dirHandle dir(opendir(path.c_str()));
    return dir ? "" : std::strerror(errno);
  };
  probe.HasHashLinks = [](const std::string& path) {
    const dirHandle dir(opendir(path.c_str()));
    if (!dir) {
      return false;
    }
    while (const dirent* entry = readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      // Eight hexadecimal digits, a dot and a decimal number, such as "0a1b2c3d.0"; ten characters
      // is the shortest form. One match settles it.
      if (name.size() >= 10 && name[8] == '.' &&
          std::all_of(name.begin(), name.begin() + 8,
                      [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
          std::all_of(name.begin() + 9, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return true;
      }
    }
    return false;
  };
  return probe;
}

trustStore readStreamedBundle(trustStore store, std::chrono::milliseconds limit) {
  if (store.File.empty()) {
    return store;
  }
  struct stat status {};
  if (stat(store.File.c_str(), &status) != 0 || S_ISREG(status.st_mode)) {
    return store; // a regular file, or one that libcurl will report on
  }
  const int fd = openWithoutWaiting(store.File);
  if (fd < 0) {
    return store;
  }
  // A fixed end point on a clock that is never set back, so repeated short waits cannot add up to
  // more than the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string problem;
  std::string content;
  std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      content.append(buffer.data(), static_cast<std::size_t>(got));
      // Also what stops an endless source that always has data, since that never gets as far as
      // the deadline check below.
      if (content.size() > maxStreamedBundle) {
        // Built by appending: GCC 12 warns wrongly (-Wrestrict) about
        // inserting into a temporary string on 32-bit Arm.
        problem = "larger than ";
        problem += std::to_string(maxStreamedBundle >> 20);
        problem += " MiB";
        break;
      }
      continue;
    }
    if (got == 0) {
      if (content.empty()) {
        problem = "nothing to read (a pipe or FIFO with no writer)";
      }
      break;
    }
    // EAGAIN means a writer exists but has sent nothing yet; that and an interrupted read are
    // retried until the deadline.
    if (errno != EAGAIN && errno != EINTR) {
      problem = std::strerror(errno);
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      problem = "no end within ";
      problem += std::to_string(limit.count() / 1000);
      problem += " s";
      break;
    }
    // The result is not needed: after data, a timeout or a signal, the next read and deadline
    // check decide.
    pollfd readable{fd, POLLIN, 0};
    (void)poll(&readable, 1, static_cast<int>(left.count()));
  }
  close(fd);
  // File keeps its path beside Content, so a filled Content marks the bundle as already read.
  if (problem.empty()) {
    store.Content = std::move(content);
    return store;
  }
  const std::string note = "SSL_CERT_FILE " + store.File + ": " + problem;
  // From here the store must stand on its directories alone; with none, the note becomes its
  // Problem.
  store.File.clear();
  if (store.Directory.empty()) {
    return {"", "", "", note, ""};
  }
  // Replaces the earlier Source, which still named the file as in use.
  store.Source = "SSL_CERT_DIR " + store.Directory + " (" + note + ")";
  return store;
}

} // namespace korvenna
