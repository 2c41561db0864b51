// A plain TCP key connection over a non-blocking socket; deadlines are
// kept with poll, so a read or write never blocks past its deadline.
//
// A key talks in turns: after a reply, or after a read that emptied the
// socket, the next bytes are rarely there yet, so such a read waits for them
// first instead of paying for a receive that can only fail.
#pragma once

#include "session/connection.h"
#include "session/socket_io.h"

namespace ostrel::session {

class SocketConnection : public Connection {
 public:
  // Takes ownership of a connected socket opened non-blocking.
  SocketConnection(int fd, SocketEnds ends);
  ~SocketConnection() override;
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  Result<std::size_t> Read(std::span<std::uint8_t> buffer, Deadline deadline) override;
  Status WriteAll(std::span<const std::uint8_t> data, Deadline deadline) override;
  std::string RemoteAddress() const override { return ends_.remote; }
  Status Close() override;
  Status Reset() override;
  std::size_t Queued() const override { return QueuedBytes(fd_); }
  void Abort() override { AbortSocket(fd_); }

 private:
  int fd_;
  SocketEnds ends_;
  bool waitFirst_ = true;  // the next read polls before it receives
};

}  // namespace ostrel::session
