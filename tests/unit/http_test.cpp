/*
 * Checks that exchange reads the body before it connects, so a body that fails costs no connection
 * and is reported as an input fault. The request goes to a real loopback listener, whose queue of
 * waiting connections shows afterwards whether anything arrived.
 */
#include "http.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvenna {
namespace {

// A body that can never be produced, as a message file that changed after
// it was measured.
class failingSource final : public byteSource {
public:
  std::uint64_t size() const noexcept override { return 10; }
  std::size_t read(char*, std::size_t) noexcept override { return failed; }
  void rewind() noexcept override {}
  std::string failureCause() const override { return "the file changed while it was sent"; }
};

// A listening socket on a free loopback port that nobody accepts from.
struct listener {
  listener() {
    // Non-blocking, so that accept in connected() returns at once when no connection waits,
    // instead of hanging the test.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // The port stays zero, which makes bind pick a free one; getsockname then writes the chosen
    // port back into this address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port = ntohs(address.sin_port);
  }
  ~listener() { close(fd); }
  bool connected() const {
    // The kernel completes connections up to the backlog by itself, so one made earlier still
    // waits here. Accepting takes it off the queue, so a second call would not see it again.
    const int peer = accept(fd, nullptr, nullptr);
    if (peer >= 0) {
      close(peer);
    }
    return peer >= 0;
  }
  int fd;
  unsigned port = 0;
};

TEST(exchange, aBodyThatCannotBeReadFailsBeforeAnyConnection) {
  const httpLibrary library;
  ASSERT_TRUE(library.started());
  const listener server;
  failingSource body;
  httpExchange request;
  request.Url = "http://127.0.0.1:" + std::to_string(server.port) + "/v1/send";
  request.Authorization = "Bearer K";
  request.Body = &body;
  const result<httpAnswer> answer = exchange(request, networkPolicy{});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the file changed while it was sent");
  EXPECT_EQ(answer.fault().part, failedPart::Input);
  EXPECT_FALSE(server.connected()) << "the request went out before the body failed";
}

} // namespace
} // namespace korvenna
