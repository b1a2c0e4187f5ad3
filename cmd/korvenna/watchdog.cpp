#include "watchdog.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace korvenna {
namespace {

// The state the signal handler reads: lock-free atomics only. A slot holds
// a socket plus one, 0 when free.
std::array<std::atomic<int>, 16> openSockets{};
std::atomic<int> spare{-1}; // /dev/null, which fails recv() and send()
std::atomic<bool> cut{false};
struct sigaction previous {};

void onDeadline(int) {
  // The interrupted code may be about to read errno.
  const int savedErrno = errno;
  const int replacement = spare.load();
  for (auto& slot : openSockets) {
    const int socket = slot.load() - 1;
    if (socket >= 0 && replacement >= 0) {
      // dup2 closes the socket and keeps its number taken, so libcurl's
      // later close cannot hit a descriptor opened meanwhile.
      (void)dup2(replacement, socket);
    }
  }
  cut.store(true);
  errno = savedErrno;
}

} // namespace

socketWatchdog::socketWatchdog(std::chrono::steady_clock::duration left) {
  cut.store(false);
  spare.store(open("/dev/null", O_RDWR | O_CLOEXEC));
  struct sigaction action {};
  action.sa_handler = onDeadline;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no SA_RESTART: a waiting poll() returns
  sigaction(SIGALRM, &action, &previous);
  const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(micro / 1000000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(micro % 1000000);
  if (micro <= 0) {
    timer.it_value.tv_usec = 1;
  }
  setitimer(ITIMER_REAL, &timer, nullptr);
}

socketWatchdog::~socketWatchdog() {
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  const int replacement = spare.exchange(-1);
  if (replacement >= 0) {
    close(replacement);
  }
}

bool socketWatchdog::fired() const noexcept { return cut.load(); }

curl_socket_t socketWatchdog::openSocket(void*, curlsocktype, curl_sockaddr* address) {
  // Past the deadline nothing connects again, not even a retry of libcurl's.
  if (cut.load()) {
    return CURL_SOCKET_BAD;
  }
  const int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket < 0) {
    return CURL_SOCKET_BAD;
  }
  for (auto& slot : openSockets) {
    int empty = 0;
    if (slot.compare_exchange_strong(empty, socket + 1)) {
      return socket;
    }
  }
  // No room to watch it: refused rather than left to run past the limit.
  ::close(socket);
  return CURL_SOCKET_BAD;
}

int socketWatchdog::closeSocket(void*, curl_socket_t socket) {
  for (auto& slot : openSockets) {
    int held = socket + 1;
    if (slot.compare_exchange_strong(held, 0)) {
      break;
    }
  }
  return ::close(socket);
}

} // namespace korvenna
