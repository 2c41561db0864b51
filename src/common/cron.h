// A cron scheduler of our own: "@every <duration>" (Go duration text) and
// field specifications whose first field is seconds ("sec min hour dom month
// [dow]"; a missing day-of-week reads as "*"), matched in the local time zone.
//
// Each firing runs on a thread of its own, so firings of one job can overlap.
// A job that throws is caught and logged; the scheduler and the process go on.
// When the scheduler wakes late it fires each due job once and plans the next
// firing from the current time (missed firings are skipped, not replayed).
//
// Time comes from a Clock, so tests drive the scheduler with a ManualClock
// instead of wall time. Thread safety: every member of Cron may be called from
// any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"

namespace ostrel::common {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks until Now() has reached `deadline` (true) or `stop` is requested
  // (false).
  virtual bool WaitUntil(TimePoint deadline, std::stop_token stop) = 0;
};

// Wall time.
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told: WaitUntil returns once Advance/Set has
// brought the time to the deadline.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start);
  TimePoint Now() override;
  bool WaitUntil(TimePoint deadline, std::stop_token stop) override;

  void Set(TimePoint t);
  void Advance(std::chrono::nanoseconds d);
  // Blocks until some thread waits for a deadline, and returns the earliest
  // such deadline (false on time-out, in real time). Tests use it to know
  // that the scheduler has planned its next firing.
  bool AwaitWaiter(TimePoint* deadline, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_;
  std::vector<TimePoint> waiting_;
};

// When a job is due.
class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first firing strictly after `t`; TimePoint::max() when there is none
  // within five years.
  virtual TimePoint Next(TimePoint t) const = 0;
};

// "@every <duration>" or five/six fields with seconds first. The error names
// the spec and what is wrong with it.
Result<std::shared_ptr<const Schedule>> ParseCronSpec(std::string_view spec);

class Cron {
 public:
  using EntryID = int;

  explicit Cron(std::shared_ptr<Clock> clock = SystemClock());
  // Stops the scheduler; firings already running finish on their own threads.
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Adds a job; allowed before and after Start().
  Result<EntryID> AddFunc(std::string_view spec, std::function<void()> job);
  void Start();
  // Ends the scheduling loop (idempotent); running firings are not waited for.
  void Stop();

 private:
  struct Entry {
    EntryID id;
    std::string spec;
    std::shared_ptr<const Schedule> schedule;
    std::shared_ptr<const std::function<void()>> job;
    TimePoint next;
  };
  void Loop(std::stop_token stop);
  static void RunJob(const std::string& spec, const std::shared_ptr<const std::function<void()>>& job);

  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::vector<Entry> entries_;
  EntryID next_id_ = 1;
  bool started_ = false;
  std::stop_source wake_;  // replaced on every loop turn; requested on AddFunc
  std::jthread loop_;
};

}  // namespace ostrel::common
