// The accept loop of the key listener: every session runs on a thread of its
// own, and that thread is the one that accepted its connection, so a
// connection is never handed from thread to thread.
//
//   logging::Fatal(session::AcceptLoop(listener, options).Message());
//
// Threads wait in accept. The thread that takes a connection first makes
// sure another one waits in its place (starting one when none is idle), then
// serves the session itself from its first byte to its close, and then goes
// back to accept. At most kMaxParkedThreads threads wait in accept at once;
// one beyond the first that has waited kParkedThreadLinger without a
// connection exits, so a burst does not leave its threads (and their kernel
// stacks) behind. When no thread can be started the new connection is closed
// and logged, and the thread that accepted it goes on accepting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/error.h"
#include "session/connection.h"
#include "session/listener.h"
#include "session/session.h"

namespace ostrel::session {

// At most this many threads wait in accept, each beyond the first this long.
inline constexpr int kMaxParkedThreads = 64;
inline constexpr std::chrono::seconds kParkedThreadLinger{30};

using SessionFactory = std::function<std::unique_ptr<Session>(std::unique_ptr<Connection>)>;

struct AcceptLoopOptions {
  std::chrono::milliseconds linger = kParkedThreadLinger;
};

// Accepts for ever and runs one session per connection, made by `newSession`
// in the thread that accepted it. Accept errors follow AcceptErrorPolicy in
// each accepting thread. Returns only with the first accept error the daemon
// cannot go on after; threads still running keep the listener alive.
Error AcceptLoop(std::shared_ptr<Listener> listener, SessionFactory newSession, AcceptLoopOptions loop = {});

// The daemon's loop: sessions from NewSession with `options`.
Error AcceptLoop(std::shared_ptr<Listener> listener, SessionOptions options);

}  // namespace ostrel::session
