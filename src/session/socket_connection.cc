/*
 * Moves bytes over a non-blocking socket: each operation tries its system call and turns to
 * WaitReady when the kernel has no bytes or no room. Read and WriteAll share waitFirst_, which
 * decides whether the next read polls before its first recv. I/O failures carry both ends as
 * context, while end of stream and use after closing return plain ErrEOF and ErrClosed.
 */
#include "session/socket_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::session {

SocketConnection::SocketConnection(int fd, SocketEnds ends) : fd_(fd), ends_(std::move(ends)) {}

SocketConnection::~SocketConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> SocketConnection::Read(std::span<std::uint8_t> buffer, Deadline deadline) {
  if (fd_ < 0) return Fail(ErrClosed);
  if (buffer.empty()) return 0;
  // Bytes already waiting could satisfy recv without any poll, so an expired deadline has to be
  // caught here.
  if (Passed(deadline)) return Fail(ends_.Context("read"), ErrTimeout);
  bool wait = waitFirst_;
  for (;;) {
    if (wait) {
      auto ready = WaitReady(fd_, POLLIN, deadline);
      if (!ready) return Fail(ends_.Context("read"), ready.error());
      if (*ready == Ready::kTimedOut) return Fail(ends_.Context("read"), ErrTimeout);
    }
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      // A full buffer hints at more: with room for 4096, reading 100 makes the next read poll,
      // reading 4096 lets it receive at once.
      waitFirst_ = static_cast<std::size_t>(n) < buffer.size();
      return static_cast<std::size_t>(n);
    }
    if (n == 0) return Fail(ErrEOF);
    if (errno == EINTR) {
      wait = false;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ends_.Context("read"), SyscallFailure("recv", errno));
    wait = true;
  }
}

Status SocketConnection::WriteAll(std::span<const std::uint8_t> data, Deadline deadline) {
  if (fd_ < 0) return Fail(ErrClosed);
  if (Passed(deadline)) return Fail(ends_.Context("write"), ErrTimeout);
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL: a key that went away is an error value, not SIGPIPE.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      // The kernel may take only part: 600 of 1000 bytes leaves 400 to send from offset 600.
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ends_.Context("write"), SyscallFailure("send", errno));
    auto ready = WaitReady(fd_, POLLOUT, deadline);
    if (!ready) return Fail(ends_.Context("write"), ready.error());
    if (*ready == Ready::kTimedOut) return Fail(ends_.Context("write"), ErrTimeout);
  }
  waitFirst_ = true;  // the key answers only after it has read this
  return {};
}

Status SocketConnection::Close() { return CloseSocket(fd_, ends_, false); }

Status SocketConnection::Reset() { return CloseSocket(fd_, ends_, true); }

}  // namespace ostrel::session
