// A key connection as the session sees it: blocking reads and writes, each
// under an optional deadline, over plain TCP, TLS, or memory (tests).
//
// Read returns at least one byte, or one of: a time-out (error matching
// ErrTimeout), the peer's end of stream (ErrEOF itself), or another error.
// WriteAll writes every byte or fails; partial writes are continued inside.
// An operation whose deadline has already passed fails with a time-out at
// once, even when bytes are waiting or the socket could take more: a peer
// that keeps the socket busy must not stretch a deadline.
// A Connection belongs to one thread (its session); only Close is idempotent,
// and only Abort may be called from another thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"

namespace ostrel::session {

using Clock = std::chrono::steady_clock;
// The moment an operation gives up; none waits for ever.
using Deadline = std::optional<Clock::time_point>;

// Now plus `timeout`, or none when `timeout` is zero or negative (the
// meaning of TCP_READ_TIMEOUT 0).
Deadline DeadlineAfter(std::chrono::nanoseconds timeout);

// True once `deadline` has passed; never for none.
inline bool Passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// "i/o timeout": the deadline passed. Read/write errors wrap it with the
// operation and the addresses ("read tcp 127.0.0.1:4000->127.0.0.1:5555: i/o timeout").
extern const Error ErrTimeout;
// "EOF": the peer closed its side (for TLS also without close_notify).
extern const Error ErrEOF;
// "use of closed network connection": the connection was closed locally.
extern const Error ErrClosed;

class Connection {
 public:
  virtual ~Connection() = default;

  // Runs the TLS server handshake under `deadline`; nothing for plain and
  // memory connections. Call it in the session's thread before the first Read.
  virtual Status Handshake(Deadline deadline) { (void)deadline; return {}; }

  // Reads at most buffer.size() bytes (buffer must not be empty); waits
  // until at least one byte is there, the peer ends the stream, an error
  // occurs or the deadline passes.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer, Deadline deadline) = 0;

  // Writes all of `data`, continuing after partial writes, until done, an
  // error or the deadline.
  virtual Status WriteAll(std::span<const std::uint8_t> data, Deadline deadline) = 0;

  // The peer's address, "127.0.0.1:5555" or "[::1]:5555".
  virtual std::string RemoteAddress() const = 0;

  // Closes the connection (for TLS after a best-effort close_notify). Later
  // reads and writes fail with ErrClosed; a second Close fails the same way.
  virtual Status Close() = 0;

  // Closes the connection with a reset, for a peer that missed a deadline:
  // the bytes still queued for it are dropped and it sees the end at once,
  // where a normal close would leave them in the kernel for as long as the
  // peer keeps its window shut. No close_notify: it would only queue behind
  // them. Afterwards the connection is closed as after Close.
  virtual Status Reset() = 0;

  // Bytes written that the peer has not taken yet (the socket's send
  // queue); 0 where there is no such queue.
  virtual std::size_t Queued() const { return 0; }

  // Ends the connection from another thread: a Read, WriteAll or Handshake
  // that blocks, or comes later, fails, and the close that follows is a
  // reset. The caller must make sure that the connection is not closed
  // meanwhile; its own thread still owns it and closes it.
  virtual void Abort() {}
};

}  // namespace ostrel::session
