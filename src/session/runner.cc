#include "session/runner.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/logging.h"

namespace ostrel::session {
namespace {

// Sessions waiting for a parked thread, and the parked threads.
struct Parking {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::unique_ptr<Session>> queue;
  int parked = 0;
};

Parking& parking() {
  static auto* p = new Parking();  // threads may outlive static destruction
  return *p;
}

void serve(std::unique_ptr<Session> first) {
  Parking& p = parking();
  std::unique_ptr<Session> s = std::move(first);
  for (;;) {
    s->Run();
    s.reset();  // the session and its connection die here, not while parked
    std::unique_lock lock(p.mu);
    if (p.parked >= kMaxParkedThreads) return;
    ++p.parked;
    bool got = p.ready.wait_for(lock, kParkedThreadLinger, [&p] { return !p.queue.empty(); });
    --p.parked;
    if (!got) return;
    s = std::move(p.queue.front());
    p.queue.pop_front();
  }
}

}  // namespace

void Spawn(std::unique_ptr<Session> session) {
  if (!session) return;
  Parking& p = parking();
  {
    std::lock_guard lock(p.mu);
    // Every queued session has a parked thread of its own.
    if (p.parked > static_cast<int>(p.queue.size())) {
      p.queue.push_back(std::move(session));
      p.ready.notify_one();
      return;
    }
  }
  try {
    std::thread(serve, std::move(session)).detach();
  } catch (const std::system_error& e) {
    // Out of threads: this key is refused; the daemon goes on.
    logging::Logger{"session"}.Err().Msgf("Could not start a session thread: {}", e.what());
  }
}

Error AcceptLoop(Listener& listener, const SessionOptions& options) {
  AcceptErrorPolicy policy;
  for (;;) {
    auto conn = listener.Accept();
    if (!conn) {
      if (!policy.Recover(conn.error())) return conn.error();
      continue;
    }
    policy.Accepted();
    Spawn(NewSession(std::move(*conn), options));
  }
}

}  // namespace ostrel::session
