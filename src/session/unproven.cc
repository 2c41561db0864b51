/*
 * Keeps the unproven connections in a list ordered by admission and aborts the one at the front
 * when a new one arrives at the bound. The nodes belong to the tickets and the list holds bare
 * pointers to them, so a node has to leave the list before its ticket frees it. One mutex guards
 * the list, the flags in the nodes and the warning counters.
 */
#include "session/unproven.h"

#include <algorithm>
#include <optional>

#include "common/logging.h"

namespace ostrel::session {
namespace {

constexpr std::size_t kMaxUnproven = 4096;
constexpr auto kWarningEvery = std::chrono::seconds(1);

}  // namespace

std::size_t UnprovenConnections::BoundFor(std::uint64_t openFileLimit) {
  if (openFileLimit == 0) return kMaxUnproven;
  // A limit of 1,024 gives 256, a limit of 3 gives 0 raised to 1, and 65,536 gives 16,384 cut to
  // 4,096.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(openFileLimit / 4, 1, kMaxUnproven));
}

std::shared_ptr<UnprovenConnections> UnprovenConnections::New(std::size_t bound) {
  // make_shared cannot reach the private constructor; Admit needs the shared ownership for
  // shared_from_this().
  return std::shared_ptr<UnprovenConnections>(new UnprovenConnections(bound));
}

UnprovenConnections::UnprovenConnections(std::size_t bound) : bound_(std::max<std::size_t>(1, bound)) {}

std::size_t UnprovenConnections::Count() const {
  std::lock_guard lock(mu_);
  return oldestFirst_.size();
}

UnprovenConnections::Ticket UnprovenConnections::Admit(Connection& conn) {
  Ticket ticket;
  ticket.owner_ = shared_from_this();
  ticket.node_ = std::make_unique<Ticket::Node>();
  ticket.node_->conn = &conn;
  std::optional<std::size_t> report;
  {
    std::lock_guard lock(mu_);
    if (oldestFirst_.size() >= bound_) {
      // The owner of the oldest releases it under this lock before it closes
      // its connection: while it is still listed here, it is still open.
      Ticket::Node* oldest = oldestFirst_.front();
      oldestFirst_.pop_front();
      // pop_front has made the node's pos invalid; with counted cleared, the later release returns
      // before it would erase through it.
      oldest->counted = false;
      oldest->dropped = true;
      oldest->conn->Abort();
      ++droppedUnreported_;
      const auto now = std::chrono::steady_clock::now();
      // The first drop warns at once. With drops at 0, 0.3, 0.6 and 1.1 s, the first warning
      // reports 1 and the next, at 1.1 s, reports 3.
      if (!warned_ || now - lastWarning_ >= kWarningEvery) {
        report = droppedUnreported_;
        droppedUnreported_ = 0;
        lastWarning_ = now;
        warned_ = true;
      }
    }
    ticket.node_->pos = oldestFirst_.insert(oldestFirst_.end(), ticket.node_.get());
    ticket.node_->counted = true;
  }
  // Logged after the lock is given up, so that writing the line does not hold up other
  // connections.
  if (report) {
    logging::Logger{"session"}
        .Warn()
        .Int("dropped", static_cast<std::int64_t>(*report))
        .Int("bound", static_cast<std::int64_t>(bound_))
        .Msgf("Dropped {} key connections that had not shown a session key, at the bound of {}", *report, bound_);
  }
  return ticket;
}

void UnprovenConnections::release(Ticket::Node& node) {
  std::lock_guard lock(mu_);
  if (!node.counted) return;
  oldestFirst_.erase(node.pos);
  node.counted = false;
}

UnprovenConnections::Ticket& UnprovenConnections::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The old node must be unlinked before it is overwritten, or the list would keep a pointer to
    // freed memory.
    Release();
    owner_ = std::move(other.owner_);
    node_ = std::move(other.node_);
  }
  return *this;
}

void UnprovenConnections::Ticket::Release() {
  // The node is kept, so Dropped() still answers after a release and a second release does
  // nothing.
  if (node_) owner_->release(*node_);
}

bool UnprovenConnections::Ticket::Dropped() const {
  if (!node_) return false;
  std::lock_guard lock(owner_->mu_);
  return node_->dropped;
}

}  // namespace ostrel::session
