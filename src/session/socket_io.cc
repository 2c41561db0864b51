/*
 * Supplies the waiting, closing and error texts behind socket I/O. WaitReady turns a deadline into
 * poll time-outs and leaves the transfer to its caller. CloseSocket and AbortSocket can both force
 * a reset through LingerZero, but only CloseSocket gives up the descriptor; after AbortSocket the
 * owner must still close it. Failed calls become SyscallError values, and SocketEnds::Context
 * names the connection they happened on.
 */
#include "session/socket_io.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ostrel::session {

std::string SyscallError::Message() const {
  std::string text = std::strerror(errnum_);
  // Lower-case like every other error text of the daemon.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    // Only reached when no second capital follows: "Broken pipe" becomes "broken pipe", while a
    // leading acronym keeps its case.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return call_ + ": " + text;
}

Error SyscallFailure(std::string call, int errnum) {
  return Error::Of(std::make_shared<SyscallError>(std::move(call), errnum));
}

std::string SocketEnds::Context(const char* op) const {
  // A successful lookup is kept, so later texts can still name the local end after the socket
  // closes; a failed one is tried again.
  if (local_.empty()) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      local_ = FormatSocketAddress(reinterpret_cast<sockaddr*>(&local), len);
    } else {
      return fmt::format("{} tcp unknown->{}", op, remote);
    }
  }
  return fmt::format("{} tcp {}->{}", op, local_, remote);
}

std::string FormatSocketAddress(const sockaddr* address, socklen_t length) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // The IPv4 address sits in the last four of the sixteen bytes.
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "unknown";
}

namespace {

void LingerZero(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

}  // namespace

std::size_t QueuedBytes(int fd) {
  int queued = 0;
  // A failed query also counts as 0, so callers cannot tell it from an empty queue.
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

void AbortSocket(int fd) {
  if (fd < 0) return;
  LingerZero(fd);
  ::shutdown(fd, SHUT_RDWR);
}

Status CloseSocket(int& fd, SocketEnds& ends, bool reset) {
  if (fd < 0) return Fail(ErrClosed);
  int closing = fd;
  // Cleared before closing, so a second call or the destructor cannot close a reused descriptor
  // number.
  fd = -1;
  if (reset) LingerZero(closing);
  ends.fd = -1;
  // The descriptor is gone even when close reports an error; never retry it.
  if (::close(closing) != 0 && errno != EINTR) return Fail(ends.Context("close"), SyscallFailure("close", errno));
  return {};
}

Result<Ready> WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Ready::kTimedOut;
      // Rounded up, so that poll never wakes before the deadline.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // poll takes an int, so long waits are cut to 1,000,000,000 ms, about 11.5 days; the loop
      // then waits for the rest.
      timeout_ms = ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return Ready::kReady;
    if (n < 0 && errno != EINTR) return std::unexpected(SyscallFailure("poll", errno));
    // Time-out or signal: the deadline check at the top decides.
  }
}

}  // namespace ostrel::session
