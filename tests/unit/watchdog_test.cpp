#include "watchdog.hpp"

#include <cerrno>
#include <thread>

#include <sys/socket.h>

#include <gtest/gtest.h>

namespace korvenna {
namespace {

curl_socket_t openWatched() {
  curl_sockaddr address{AF_INET, SOCK_STREAM, 0, 0, {}};
  return socketWatchdog::openSocket(nullptr, CURLSOCKTYPE_IPCXN, &address);
}

TEST(watchdog, cutsTheSocketsAtTheDeadline) {
  const curl_socket_t watched = openWatched();
  ASSERT_NE(watched, CURL_SOCKET_BAD);
  {
    const socketWatchdog watchdog(std::chrono::milliseconds(10));
    for (int wait = 0; wait < 5000 && !watchdog.fired(); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(watchdog.fired());
    char byte = 0;
    EXPECT_EQ(recv(watched, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    EXPECT_EQ(openWatched(), CURL_SOCKET_BAD);
  }
  EXPECT_EQ(socketWatchdog::closeSocket(nullptr, watched), 0);
}

} // namespace
} // namespace korvenna
