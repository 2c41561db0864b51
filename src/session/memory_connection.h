// An in-memory key connection for unit tests of the session. The test keeps
// the MemoryPeer end: it scripts what reads return (bytes, a time-out, end
// of stream, an error), collects every WriteAll, and sees deadlines and the
// close. The peer stays valid after the session has dropped its end.
//
// Thread safety: the peer may be used from the test thread while the
// session runs in its own; a Read with nothing scripted waits for the next
// script entry or its deadline (then it times out like a socket).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/connection.h"

namespace ostrel::session {

class MemoryPeer {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // One chunk: a read returns as much of it as fits, the rest stays for the
  // next read. Chunks are never merged, so "two frames in one read" is one Feed.
  void Feed(std::span<const std::uint8_t> bytes);
  void Feed(std::string_view bytes);
  // The next read fails as a deadline would (an error matching ErrTimeout).
  void FeedTimeout();
  // The next read, and every later one, returns ErrEOF.
  void FeedEOF();
  // The next read fails with `error`.
  void FeedError(Error error);
  // From now on WriteAll (or Handshake) fails with `error`.
  void FailWrites(Error error);
  void FailHandshake(Error error);

  // Every successful WriteAll, one entry per call.
  std::vector<Bytes> Writes() const;
  // All written bytes in order.
  Bytes Written() const;
  // The deadline of each Read / WriteAll call, in order.
  std::vector<Deadline> ReadDeadlines() const;
  std::vector<Deadline> WriteDeadlines() const;
  int Handshakes() const;
  bool Closed() const;
  // Closed by Reset rather than Close.
  bool WasReset() const;
  // Abort was called: every read since fails with ErrEOF.
  bool Aborted() const;

 private:
  friend class MemoryConnection;
  struct Entry {
    enum Kind { kBytes, kTimeout, kEOF, kError } kind;
    Bytes bytes;
    std::optional<Error> error;
  };
  void Push(Entry entry);

  mutable std::mutex mu_;
  std::condition_variable fed_;
  std::deque<Entry> script_;
  std::vector<Bytes> writes_;
  std::vector<Deadline> read_deadlines_;
  std::vector<Deadline> write_deadlines_;
  std::optional<Error> write_error_;
  std::optional<Error> handshake_error_;
  int handshakes_ = 0;
  bool closed_ = false;
  bool reset_ = false;
  bool aborted_ = false;
};

class MemoryConnection : public Connection {
 public:
  MemoryConnection(std::shared_ptr<MemoryPeer> peer, std::string remote_address);
  ~MemoryConnection() override;

  Status Handshake(Deadline deadline) override;
  Result<std::size_t> Read(std::span<std::uint8_t> buffer, Deadline deadline) override;
  Status WriteAll(std::span<const std::uint8_t> data, Deadline deadline) override;
  std::string RemoteAddress() const override { return remote_; }
  Status Close() override;
  Status Reset() override;
  void Abort() override;

 private:
  Status closeAs(bool reset);

  std::shared_ptr<MemoryPeer> peer_;
  std::string remote_;
  bool closed_ = false;
};

struct MemoryPair {
  std::unique_ptr<Connection> connection;  // hand this to the session
  std::shared_ptr<MemoryPeer> peer;        // keep this in the test
};

MemoryPair NewMemoryPair(std::string remote_address = "192.0.2.10:50000");

}  // namespace ostrel::session
