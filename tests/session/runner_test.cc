// The accept loop: every session gets a thread to itself, the thread that
// accepted its connection; ended threads accept the next connections instead
// of new threads being started; idle threads beyond one leave after their
// linger; a fatal accept error ends the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "net_helpers.h"
#include "session/runner.h"

namespace ostrel::session {
namespace {

using namespace std::chrono_literals;
using nettest::Client;

// Sessions that record their thread and wait until they are released.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  int running = 0;
  int finished = 0;
  bool hold = false;
};

class FakeSession : public Session {
 public:
  FakeSession(std::shared_ptr<Recorder> r, std::unique_ptr<Connection> conn) : r_(std::move(r)), conn_(std::move(conn)) {}
  void Run() override {
    std::unique_lock lock(r_->mu);
    r_->threads.insert(std::this_thread::get_id());
    ++r_->running;
    r_->cv.notify_all();
    r_->cv.wait(lock, [this] { return !r_->hold; });
    --r_->running;
    ++r_->finished;
    r_->cv.notify_all();
  }

 private:
  std::shared_ptr<Recorder> r_;
  std::unique_ptr<Connection> conn_;
};

int ThreadsOfThisProcess() {
  int n = 0;
  for ([[maybe_unused]] auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An accept loop on a loopback listener, in a thread of its own.
struct Loop {
  explicit Loop(AcceptLoopOptions options = {}) {
    auto l = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener = std::shared_ptr<Listener>(std::move(*l));
    ended = std::async(std::launch::async, [this, options, r = recorder] {
      return AcceptLoop(
          listener, [r](std::unique_ptr<Connection> conn) { return std::make_unique<FakeSession>(r, std::move(conn)); },
          options);
    });
  }
  ~Loop() {
    {
      std::lock_guard lock(recorder->mu);
      recorder->hold = false;
      recorder->cv.notify_all();
    }
    listener->Shutdown();
    if (ended.valid()) ended.wait();
  }
  bool WaitFor(const std::function<bool(const Recorder&)>& done) {
    std::unique_lock lock(recorder->mu);
    return recorder->cv.wait_for(lock, 10s, [&] { return done(*recorder); });
  }

  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<Listener> listener;
  std::future<Error> ended;
};

TEST(AcceptLoop, EndedThreadsServeTheNextSessions) {
  Loop loop;
  for (int i = 0; i < 50; ++i) {
    Client client(loop.listener->Port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(loop.WaitFor([i](const Recorder& r) { return r.finished == i + 1; }));
    std::this_thread::sleep_for(1ms);  // let the thread get back into accept
  }
  std::lock_guard lock(loop.recorder->mu);
  EXPECT_LT(loop.recorder->threads.size(), 5u);
}

TEST(AcceptLoop, SessionsRunAtTheSameTime) {
  Loop loop;
  loop.recorder->hold = true;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<Client>(loop.listener->Port()));
  // Every session runs at once on a thread of its own.
  EXPECT_TRUE(loop.WaitFor([](const Recorder& r) { return r.running == 20; }));
  {
    std::lock_guard lock(loop.recorder->mu);
    EXPECT_EQ(loop.recorder->threads.size(), 20u);
    loop.recorder->hold = false;
    loop.recorder->cv.notify_all();
  }
  EXPECT_TRUE(loop.WaitFor([](const Recorder& r) { return r.finished == 20; }));
  // The threads that ended go back to accept: the next connections need none.
  for (int i = 0; i < 10; ++i) Client next(loop.listener->Port());
  EXPECT_TRUE(loop.WaitFor([](const Recorder& r) { return r.finished == 30; }));
  std::lock_guard lock(loop.recorder->mu);
  // The twenty, and at most the one that took the place of the last in accept.
  EXPECT_LE(loop.recorder->threads.size(), 21u);
}

TEST(AcceptLoop, IdleThreadsBeyondOneLeaveAfterTheirLinger) {
  Loop loop(AcceptLoopOptions{.linger = 200ms});
  loop.recorder->hold = true;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(std::make_unique<Client>(loop.listener->Port()));
  ASSERT_TRUE(loop.WaitFor([](const Recorder& r) { return r.running == 5; }));
  const int busy = ThreadsOfThisProcess();  // five sessions and one in accept
  {
    std::lock_guard lock(loop.recorder->mu);
    loop.recorder->hold = false;
    loop.recorder->cv.notify_all();
  }
  ASSERT_TRUE(loop.WaitFor([](const Recorder& r) { return r.finished == 5; }));
  // The five go back to accept, and all but one leave after their linger.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (ThreadsOfThisProcess() > busy - 5 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(ThreadsOfThisProcess(), busy - 5);
  // The one that stayed still serves.
  Client next(loop.listener->Port());
  EXPECT_TRUE(loop.WaitFor([](const Recorder& r) { return r.finished == 6; }));
}

TEST(AcceptLoop, FatalAcceptErrorEndsTheLoop) {
  Loop loop;
  Client client(loop.listener->Port());
  ASSERT_TRUE(loop.WaitFor([](const Recorder& r) { return r.finished == 1; }));
  loop.listener->Shutdown();
  ASSERT_EQ(loop.ended.wait_for(10s), std::future_status::ready);
  Error e = loop.ended.get();
  EXPECT_EQ(ClassifyAcceptError(e), AcceptErrorKind::kFatal);
  EXPECT_NE(e.Message().find("accept tcp 127.0.0.1:"), std::string::npos) << e.Message();
}

}  // namespace
}  // namespace ostrel::session
