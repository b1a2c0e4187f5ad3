#pragma once

#include <chrono>

#include <curl/curl.h>

namespace korvenna {

// Cuts the connections of a transfer at a deadline, whatever libcurl is
// doing then. libcurl looks at its time limit between reads; a peer that
// keeps the socket readable with frames that carry nothing (HTTP/2 PING or
// SETTINGS floods) keeps its HTTP/2 reader in a loop that reads again as
// long as there is data and no answer bytes, and on a slow machine that
// loop need never end. At the deadline every socket opened through
// `openSocket` is replaced by a descriptor that fails each read and write,
// which ends the loop with an error. One watchdog at a time (a timer signal
// of the process); the sockets are the process's too.
class socketWatchdog {
public:
  explicit socketWatchdog(std::chrono::steady_clock::duration left);
  ~socketWatchdog();
  socketWatchdog(const socketWatchdog&) = delete;
  socketWatchdog& operator=(const socketWatchdog&) = delete;

  // Whether the deadline cut the connections.
  bool fired() const noexcept;

  // CURLOPT_OPENSOCKETFUNCTION and CURLOPT_CLOSESOCKETFUNCTION.
  static curl_socket_t openSocket(void* unused, curlsocktype purpose, curl_sockaddr* address);
  static int closeSocket(void* unused, curl_socket_t socket);
};

} // namespace korvenna
