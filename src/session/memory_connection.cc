/*
 * Plays a scripted conversation to a session and records what the session does with it. The Feed
 * methods queue entries on the MemoryPeer, and MemoryConnection::Read takes them from the front,
 * waiting on `fed_` when there are none. Writes, deadlines, handshakes and the close are stored on
 * the peer for the test to query. The peer's mutex guards all of that state, while the
 * connection's own `closed_` has no lock and belongs to the thread that runs the session.
 */
#include "session/memory_connection.h"

#include <algorithm>
#include <cstring>

namespace ostrel::session {

void MemoryPeer::Push(Entry entry) {
  {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(entry));
  }
  // Notified after the lock is released, so a woken Read does not block on the mutex straight
  // away.
  fed_.notify_all();
}

void MemoryPeer::Feed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;  // an empty chunk would read as zero bytes
  Push({Entry::kBytes, Bytes(bytes.begin(), bytes.end()), std::nullopt});
}

void MemoryPeer::Feed(std::string_view bytes) {
  Feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void MemoryPeer::FeedTimeout() { Push({Entry::kTimeout, {}, std::nullopt}); }
void MemoryPeer::FeedEOF() { Push({Entry::kEOF, {}, std::nullopt}); }
void MemoryPeer::FeedError(Error error) { Push({Entry::kError, {}, std::move(error)}); }

void MemoryPeer::FailWrites(Error error) {
  std::lock_guard lock(mu_);
  write_error_ = std::move(error);
}

void MemoryPeer::FailHandshake(Error error) {
  std::lock_guard lock(mu_);
  handshake_error_ = std::move(error);
}

std::vector<MemoryPeer::Bytes> MemoryPeer::Writes() const {
  std::lock_guard lock(mu_);
  // A copy made under the lock, so the test can inspect it while the session goes on writing.
  return writes_;
}

MemoryPeer::Bytes MemoryPeer::Written() const {
  std::lock_guard lock(mu_);
  Bytes all;
  for (const auto& w : writes_) all.insert(all.end(), w.begin(), w.end());
  return all;
}

std::vector<Deadline> MemoryPeer::ReadDeadlines() const {
  std::lock_guard lock(mu_);
  return read_deadlines_;
}

std::vector<Deadline> MemoryPeer::WriteDeadlines() const {
  std::lock_guard lock(mu_);
  return write_deadlines_;
}

int MemoryPeer::Handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}

bool MemoryPeer::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool MemoryPeer::WasReset() const {
  std::lock_guard lock(mu_);
  return reset_;
}

bool MemoryPeer::Aborted() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

MemoryConnection::MemoryConnection(std::shared_ptr<MemoryPeer> peer, std::string remote_address)
    : peer_(std::move(peer)), remote_(std::move(remote_address)) {}

MemoryConnection::~MemoryConnection() {
  // A connection dropped without a close is recorded as an ordinary close, not as a reset.
  if (!closed_) (void)Close();
}

Status MemoryConnection::Handshake(Deadline) {
  if (closed_) return Fail(ErrClosed);
  std::lock_guard lock(peer_->mu_);
  // Counted before the scripted failure, so failed handshakes show up in Handshakes() too. The
  // deadline is neither recorded nor checked.
  ++peer_->handshakes_;
  if (peer_->handshake_error_) return Fail(*peer_->handshake_error_);
  return {};
}

Result<std::size_t> MemoryConnection::Read(std::span<std::uint8_t> buffer, Deadline deadline) {
  if (closed_) return Fail(ErrClosed);
  const std::string context = "read memory " + remote_;
  std::unique_lock lock(peer_->mu_);
  // Recorded before any outcome is known, so reads that time out are listed as well. A deadline
  // already past fails the read even when bytes are queued.
  peer_->read_deadlines_.push_back(deadline);
  if (Passed(deadline)) return Fail(context, ErrTimeout);
  // Abort must satisfy the wait too, or a Read with an empty script and no deadline would sleep
  // through it.
  auto has_entry = [&] { return !peer_->script_.empty() || peer_->aborted_; };
  if (deadline) {
    // The wait gives up the mutex, which lets the test feed meanwhile; false means the deadline
    // came with still nothing to return.
    if (!peer_->fed_.wait_until(lock, *deadline, has_entry)) return Fail(context, ErrTimeout);
  } else {
    peer_->fed_.wait(lock, has_entry);
  }
  // Abort wins over entries still queued, which are then never read.
  if (peer_->aborted_) return Fail(ErrEOF);
  auto& entry = peer_->script_.front();
  switch (entry.kind) {
    case MemoryPeer::Entry::kBytes: {
      // A chunk of 10 bytes read with a buffer of 4 gives 4, 4 and 2, and is removed after the
      // third read.
      std::size_t n = std::min(buffer.size(), entry.bytes.size());
      std::memcpy(buffer.data(), entry.bytes.data(), n);
      entry.bytes.erase(entry.bytes.begin(), entry.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      if (entry.bytes.empty()) peer_->script_.pop_front();
      return n;
    }
    case MemoryPeer::Entry::kTimeout:
      peer_->script_.pop_front();
      return Fail(context, ErrTimeout);
    case MemoryPeer::Entry::kEOF:
      return Fail(ErrEOF);  // stays: the stream has ended for good
    case MemoryPeer::Entry::kError: {
      // Copied first, because pop_front destroys the entry that `entry` refers to.
      Error error = *entry.error;
      peer_->script_.pop_front();
      return Fail(error);
    }
  }
  return Fail("unknown script entry");
}

Status MemoryConnection::WriteAll(std::span<const std::uint8_t> data, Deadline deadline) {
  if (closed_) return Fail(ErrClosed);
  std::lock_guard lock(peer_->mu_);
  peer_->write_deadlines_.push_back(deadline);
  // A scripted error comes before the deadline check. Either failure leaves its deadline in the
  // record but adds nothing to `writes_`.
  if (peer_->write_error_) return Fail(*peer_->write_error_);
  if (Passed(deadline)) return Fail("write memory " + remote_, ErrTimeout);
  peer_->writes_.emplace_back(data.begin(), data.end());
  return {};
}

// Touches only state under the peer's lock, so another thread may call it during a Read. It does
// not close the connection: Close or Reset still has to follow.
void MemoryConnection::Abort() {
  {
    std::lock_guard lock(peer_->mu_);
    peer_->aborted_ = true;
  }
  peer_->fed_.notify_all();
}

Status MemoryConnection::Close() { return closeAs(false); }

Status MemoryConnection::Reset() { return closeAs(true); }

Status MemoryConnection::closeAs(bool reset) {
  // A second close fails and leaves the first one's reset flag as it was.
  if (closed_) return Fail(ErrClosed);
  closed_ = true;
  std::lock_guard lock(peer_->mu_);
  peer_->closed_ = true;
  peer_->reset_ = reset;
  return {};
}

MemoryPair NewMemoryPair(std::string remote_address) {
  auto peer = std::make_shared<MemoryPeer>();
  return {std::make_unique<MemoryConnection>(peer, std::move(remote_address)), peer};
}

}  // namespace ostrel::session
