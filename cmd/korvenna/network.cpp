/*
 * Collects network settings from the environment and vets the file HOSTALIASES names. That check
 * runs at once and leaves its finding as text in the policy, while the trust store is read only
 * when store() is first called.
 */
#include "network.hpp"

#include "environment.hpp"
#include "text.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvenna {

// Runs the chooser at most once if it succeeds; later calls return the same stored object.
const trustStore& trustChoice::store() const {
  if (!chosen_) {
    chosen_ = choose_ ? choose_() : trustStore{};
  }
  return *chosen_;
}

std::string nameAliasesProblem(const std::string& path) {
  if (path.empty()) {
    return {};
  }
  // Opened without waiting: a FIFO with no writer would block the open.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return {}; // the resolvers skip a file they cannot open
  }
  struct stat status {};
  std::string problem;
  if (fstat(fd, &status) != 0) {
    problem = std::strerror(errno);
  } else if (S_ISCHR(status.st_mode)) {
    // One byte tells devices apart: /dev/null returns 0 and passes, /dev/zero returns 1 and is
    // reported.
    char byte = 0;
    if (read(fd, &byte, 1) != 0) {
      problem = "a device that does not end";
    }
  } else if (!S_ISREG(status.st_mode)) {
    problem = "not a regular file";
  }
  close(fd);
  return problem;
}

networkPolicy readNetworkPolicy() {
  networkPolicy policy;
  policy.Proxies = readProxySettings(environmentValue);
  const std::string aliases = environmentValue("HOSTALIASES");
  if (const std::string problem = nameAliasesProblem(aliases); !problem.empty()) {
    policy.NameAliasesProblem = "HOSTALIASES " + quote(aliases) + ": " + problem;
  }
  // Captured by value, because the lambda runs after this function's locals are gone.
  policy.Trust = trustChoice([file = environmentValue("SSL_CERT_FILE"),
                              directory = environmentValue("SSL_CERT_DIR"), limit = policy.Limit] {
    return readStreamedBundle(chooseTrustStore(file, directory, systemProbe()), limit);
  });
  return policy;
}

} // namespace korvenna
