// Spawn: every session gets a thread to itself, and ended threads serve the
// next sessions instead of new ones being started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "session/runner.h"

namespace ostrel::session {
namespace {

using namespace std::chrono_literals;

// A session whose Run records its thread and waits until it is released.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  int running = 0;
  int finished = 0;
};

class FakeSession : public Session {
 public:
  FakeSession(Recorder& r, std::atomic<bool>* hold) : r_(r), hold_(hold) {}
  void Run() override {
    std::unique_lock lock(r_.mu);
    r_.threads.insert(std::this_thread::get_id());
    ++r_.running;
    r_.cv.notify_all();
    r_.cv.wait(lock, [this] { return hold_ == nullptr || !hold_->load(); });
    --r_.running;
    ++r_.finished;
    r_.cv.notify_all();
  }

 private:
  Recorder& r_;
  std::atomic<bool>* hold_;
};

TEST(Spawn, EndedThreadsServeTheNextSessions) {
  Recorder& r = *new Recorder();  // outlives the session threads
  for (int i = 0; i < 50; ++i) {
    Spawn(std::make_unique<FakeSession>(r, nullptr));
    std::unique_lock lock(r.mu);
    ASSERT_TRUE(r.cv.wait_for(lock, 5s, [&] { return r.finished == i + 1; }));
    lock.unlock();
    std::this_thread::sleep_for(1ms);  // let the thread park again
  }
  EXPECT_LT(r.threads.size(), 5u);
}

TEST(Spawn, SessionsRunAtTheSameTime) {
  Recorder& r = *new Recorder();  // outlives the session threads
  std::atomic<bool> hold{true};
  for (int i = 0; i < 20; ++i) Spawn(std::make_unique<FakeSession>(r, &hold));
  {
    std::unique_lock lock(r.mu);
    // Every session runs at once on a thread of its own.
    EXPECT_TRUE(r.cv.wait_for(lock, 5s, [&] { return r.running == 20; }));
    EXPECT_EQ(r.threads.size(), 20u);
  }
  hold = false;
  std::unique_lock lock(r.mu);
  r.cv.notify_all();
  EXPECT_TRUE(r.cv.wait_for(lock, 5s, [&] { return r.finished == 20; }));
}

}  // namespace
}  // namespace ostrel::session
