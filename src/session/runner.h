// Runs every session on a thread of its own, as the accept loop needs:
//
//   session::Spawn(session::NewSession(std::move(connection), options));
//
// A thread whose session has ended waits a short while for the next
// session before it exits, so that a busy listener does not pay for a new
// thread (and its kernel stack) per connection. A session still has its
// thread to itself from its first byte to its close. When no thread can be
// started the session is dropped (its connection closed) and logged; the
// caller goes on. Spawn may be called from any thread.
#pragma once

#include <chrono>
#include <memory>

#include "common/error.h"
#include "session/listener.h"
#include "session/session.h"

namespace ostrel::session {

// At most this many ended threads wait for a next session, each this long.
inline constexpr int kMaxParkedThreads = 64;
inline constexpr std::chrono::seconds kParkedThreadLinger{30};

void Spawn(std::unique_ptr<Session> session);

// The accept loop: accepts for ever and spawns one session per connection
// with `options`; transient accept errors are logged and waited out. It
// returns only with an accept error the daemon cannot go on after.
Error AcceptLoop(Listener& listener, const SessionOptions& options);

}  // namespace ostrel::session
