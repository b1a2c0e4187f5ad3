#include "http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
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

// A body held in a string.
class stringBody final : public byteSource {
public:
  explicit stringBody(std::string_view text) : text_(text) {}
  std::uint64_t size() const noexcept override { return text_.size(); }
  std::size_t read(char* buffer, std::size_t capacity) noexcept override {
    const std::size_t count = std::min(capacity, text_.size() - at_);
    std::memcpy(buffer, text_.data() + at_, count);
    at_ += count;
    return count;
  }
  void rewind() noexcept override { at_ = 0; }
  std::string failureCause() const override { return ""; }

private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Takes one request on a loopback port, reads its body to the length its
// head gives and answers 202; it waits ten seconds at most for each step.
class oneRequestServer {
public:
  ~oneRequestServer() {
    if (worker_.joinable()) {
      worker_.join();
    }
  }
  unsigned port() const { return socket_.port; }
  // The body received, once the request has been answered.
  const std::string& received() {
    worker_.join();
    return body_;
  }

private:
  void serve() {
    pollfd waiting{socket_.fd, POLLIN, 0};
    const int peer = poll(&waiting, 1, 10000) == 1 ? accept(socket_.fd, nullptr, nullptr) : -1;
    if (peer < 0) {
      return;
    }
    const timeval limit{10, 0};
    (void)setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    std::size_t headEnd = std::string::npos;
    std::size_t length = 0;
    std::vector<char> chunk(1u << 16);
    while (headEnd == std::string::npos || request.size() < headEnd + length) {
      const ssize_t got = recv(peer, chunk.data(), chunk.size(), 0);
      if (got <= 0) {
        break;
      }
      request.append(chunk.data(), static_cast<std::size_t>(got));
      if (headEnd == std::string::npos &&
          (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
        headEnd += 4;
        const std::size_t field = request.find("Content-Length: ");
        length = field < headEnd ? std::stoul(request.substr(field + 16)) : 0;
      }
    }
    if (headEnd != std::string::npos) {
      body_ = request.substr(headEnd);
    }
    const std::string_view answer =
        "HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(peer);
  }

  listener socket_;
  std::string body_;
  std::thread worker_{[this] { serve(); }};
};

// A body larger than the upload buffer goes out whole through memory an
// exchange lends libcurl for that buffer, as much of it as libcurl takes,
// and none through memory the exchange does not lend.
TEST(exchange, sendsTheBodyThroughTheLentUploadBuffer) {
  const httpLibrary library;
  ASSERT_TRUE(library.started());
  std::string text;
  for (int i = 0; text.size() < (1u << 20) + 123; ++i) {
    text += std::to_string(i) + ' ';
  }
  constexpr std::size_t lent = 256u << 10;
  for (const bool lend : {true, false}) {
    SCOPED_TRACE(lend ? "memory lent" : "no memory lent");
    std::vector<char> room(lent + 3000, '\0');
    oneRequestServer server;
    stringBody body(text);
    httpExchange request;
    request.Url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/send";
    request.Authorization = "Bearer K";
    request.Body = &body;
    if (lend) {
      request.UploadRoom = room;
    }
    const result<httpAnswer> answer = exchange(request, networkPolicy{});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer.value().Status, 202);
    EXPECT_TRUE(server.received() == text);
    // The last fill's bytes stay where libcurl wrote them.
    const std::string_view filled(room.data(), lent);
    EXPECT_EQ(text.find(filled.substr(filled.size() - 64)) != std::string::npos, lend);
    EXPECT_TRUE(std::all_of(room.begin() + lent, room.end(), [](char c) { return c == '\0'; }));
  }
}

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
