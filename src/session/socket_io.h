// Low-level pieces shared by the socket-based connections and the listener:
// waiting for a non-blocking socket under a deadline, error values that keep
// errno, and address text. Internal to the session module.
#pragma once

#include <sys/socket.h>

#include <string>

#include "common/error.h"
#include "session/connection.h"

namespace ostrel::session {

// A failed system call with its errno, e.g. "accept4: too many open files".
// Found along a wrap chain with Error::As<SyscallError>().
class SyscallError : public ErrorDetail {
 public:
  SyscallError(std::string call, int errnum) : call_(std::move(call)), errnum_(errnum) {}
  std::string Message() const override;
  const std::string& call() const { return call_; }
  int errnum() const { return errnum_; }

 private:
  std::string call_;
  int errnum_;
};

Error SyscallFailure(std::string call, int errnum);

// The two ends of a TCP connection, for error texts and RemoteAddress. The
// local address is only looked up (from `fd`) when an error text needs it:
// a connection that goes well never pays for it.
struct SocketEnds {
  SocketEnds(int socket, std::string remoteAddress) : fd(socket), remote(std::move(remoteAddress)) {}
  int fd = -1;
  std::string remote;
  // "read tcp <local>-><remote>", the context of I/O errors; the local end
  // reads "unknown" once the socket is gone.
  std::string Context(const char* op) const;

 private:
  mutable std::string local_;
};

// "127.0.0.1:5555", "[::1]:5555"; IPv4-mapped IPv6 addresses as IPv4.
std::string FormatSocketAddress(const sockaddr* address, socklen_t length);

// Closes the socket `fd` of `ends` and marks both closed (-1); a second
// call fails with ErrClosed. With `reset`, SO_LINGER with a zero time-out
// goes first, so that the kernel drops unsent bytes and answers with a
// reset instead of a FIN.
Status CloseSocket(int& fd, SocketEnds& ends, bool reset);

// The bytes of `fd`'s send queue that the peer has not acknowledged yet.
std::size_t QueuedBytes(int fd);

// Sets SO_LINGER with a zero time-out on `fd` and shuts both directions
// down: a thread blocked on the socket wakes, and its close is a reset.
// Safe from any thread while `fd` is open.
void AbortSocket(int fd);

enum class Ready { kReady, kTimedOut };

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT) or the deadline
// passes. Hang-up and error conditions count as ready: the next read or
// write reports them.
Result<Ready> WaitReady(int fd, short events, Deadline deadline);

}  // namespace ostrel::session
