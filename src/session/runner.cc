#include "session/runner.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/logging.h"

namespace ostrel::session {
namespace {

// What the accepting threads of one loop share.
struct Acceptors {
  std::shared_ptr<Listener> listener;
  SessionFactory newSession;
  std::mutex mu;
  std::condition_variable ended;
  int idle = 0;  // threads in accept, or on their way there
  std::optional<Error> fatal;
};

bool StartAcceptor(const std::shared_ptr<Acceptors>& a);

void Accepting(std::shared_ptr<Acceptors> a) {
  AcceptErrorPolicy policy;
  for (;;) {
    auto conn = a->listener->Accept();
    if (!conn) {
      if (conn.error().Is(ErrTimeout)) {
        // Idle for the whole linger: one thread always stays.
        std::lock_guard lock(a->mu);
        if (a->idle > 1) {
          --a->idle;
          return;
        }
        continue;
      }
      if (policy.Recover(conn.error())) continue;
      std::lock_guard lock(a->mu);
      --a->idle;
      if (!a->fatal) a->fatal = conn.error();
      a->ended.notify_all();
      return;
    }
    policy.Accepted();
    bool replace = false;
    {
      std::lock_guard lock(a->mu);
      --a->idle;
      // Someone must go on accepting while this thread serves its session.
      if (a->idle == 0) {
        ++a->idle;
        replace = true;
      }
    }
    if (replace && !StartAcceptor(a)) {
      // Out of threads: this key is refused (its connection closes here) and
      // this thread keeps accepting, in the place it had reserved.
      continue;
    }
    if (auto s = a->newSession(std::move(*conn))) {
      s->Run();
    }
    std::lock_guard lock(a->mu);
    if (a->idle >= kMaxParkedThreads || a->fatal) return;
    ++a->idle;
  }
}

bool StartAcceptor(const std::shared_ptr<Acceptors>& a) {
  try {
    std::thread(Accepting, a).detach();
    return true;
  } catch (const std::system_error& e) {
    logging::Logger{"session"}.Err().Msgf("Could not start a session thread: {}", e.what());
    return false;
  }
}

}  // namespace

Error AcceptLoop(std::shared_ptr<Listener> listener, SessionFactory newSession, AcceptLoopOptions loop) {
  listener->SetAcceptTimeout(loop.linger);
  auto a = std::make_shared<Acceptors>();
  a->listener = std::move(listener);
  a->newSession = std::move(newSession);
  a->idle = 1;
  if (!StartAcceptor(a)) return Error::New("could not start a session thread");
  std::unique_lock lock(a->mu);
  a->ended.wait(lock, [&a] { return a->fatal.has_value(); });
  return *a->fatal;
}

Error AcceptLoop(std::shared_ptr<Listener> listener, SessionOptions options) {
  return AcceptLoop(std::move(listener), [options = std::move(options)](std::unique_ptr<Connection> conn) {
    return NewSession(std::move(conn), options);
  });
}

}  // namespace ostrel::session
