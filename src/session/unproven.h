// The bound on key connections that have not shown a session key yet.
//
// A connection that proves nothing costs the daemon a descriptor and a
// session thread until its deadline; without a bound, a flood of them takes
// every descriptor and keeps real keys out. At the bound a new connection
// pushes out the oldest unproven one, which is reset, as OpenSSH drops
// unauthenticated connections first: a real key shows its session key
// within milliseconds of its accept, so a flood cannot keep it out for
// long. Connections that have shown their key are no longer counted and are
// never pushed out.
//
// Thread safety: the bound's members may be called from any thread; a
// Ticket belongs to the thread that owns its connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "session/connection.h"

namespace ostrel::session {

class UnprovenConnections : public std::enable_shared_from_this<UnprovenConnections> {
 public:
  // At most 4,096, and no more than a quarter of the open-file limit, so
  // that what the bound leaves serves proven keys, the HTTP listeners, the
  // platform's connections and files; at least 1. An unknown limit (0)
  // gives 4,096.
  static std::size_t BoundFor(std::uint64_t openFileLimit);

  // Held by a shared_ptr (the tickets share it). At least one connection
  // is counted whatever `bound` says.
  static std::shared_ptr<UnprovenConnections> New(std::size_t bound);
  UnprovenConnections(const UnprovenConnections&) = delete;
  UnprovenConnections& operator=(const UnprovenConnections&) = delete;

  // One counted connection. Releasing it (Release, or its destruction)
  // stops counting it; the owner releases it before it closes the
  // connection, so the connection is never aborted after its close.
  class Ticket {
   public:
    Ticket() = default;
    ~Ticket() { Release(); }
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;

    void Release();
    // A newer connection pushed this one out: it has been aborted.
    bool Dropped() const;

   private:
    friend class UnprovenConnections;
    struct Node {
      Connection* conn = nullptr;
      std::list<Node*>::iterator pos;
      bool counted = false;  // listed in oldestFirst_
      bool dropped = false;
    };
    std::shared_ptr<UnprovenConnections> owner_;
    std::unique_ptr<Node> node_;
  };

  // Counts `conn`, which must outlive the ticket; at the bound the oldest
  // counted connection is aborted and stops counting first. A warning, at
  // most one a second, tells how many were dropped since the last one.
  Ticket Admit(Connection& conn);

  std::size_t Bound() const { return bound_; }
  std::size_t Count() const;

 private:
  explicit UnprovenConnections(std::size_t bound);
  void release(Ticket::Node& node);

  const std::size_t bound_;
  mutable std::mutex mu_;
  std::list<Ticket::Node*> oldestFirst_;
  std::size_t droppedUnreported_ = 0;
  std::chrono::steady_clock::time_point lastWarning_{};
  bool warned_ = false;
};

}  // namespace ostrel::session
