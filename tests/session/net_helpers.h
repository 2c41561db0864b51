// Client ends of loopback connections for the connection tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "session/listener.h"

namespace ostrel::session::nettest {

// A blocking client socket connected to 127.0.0.1:port, closed on scope exit.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;

  int fd() const { return fd_; }
  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // "127.0.0.1:<port>" of this end, as the server sees it.
  std::string Address() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
  }
  void Send(const std::string& data) const { ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size())); }
  // Reads exactly n bytes (or until the stream ends).
  std::string Receive(std::size_t n) const {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// True when the connection of `fd` is reset within `wait`; nothing is read,
// so a FIN queued behind unread bytes would never show.
inline bool SeesReset(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0 || (p.revents & POLLERR) == 0) return false;
  int error = 0;
  socklen_t len = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  return error == ECONNRESET;
}

inline std::unique_ptr<Listener> ListenLoopback(std::shared_ptr<TlsServerContext> tls = nullptr) {
  auto l = Listener::Listen("127.0.0.1:0", std::move(tls));
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Message());
  return l ? std::move(*l) : nullptr;
}

inline std::unique_ptr<Connection> AcceptOne(Listener& listener) {
  auto c = listener.Accept();
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : nullptr;
}

inline std::string Text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }
inline std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace ostrel::session::nettest
