// The handler threads of one listener. Each runs one request's handler at a
// time; a thread whose handler returned waits a while for the next request
// before it ends, so a busy server does not start a thread per request.
//
// At most `bound` handlers run at once, plus `spare` more for light
// requests (those that answer from memory, such as the phone API's ping), so
// that handlers stuck on a slow platform cannot take the last thread from
// them. A request beyond that is refused at once: it never waits in a queue.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace ostrel::httpserver {

class Workers {
 public:
  Workers(std::size_t bound, std::size_t spare) : bound_(bound), spare_(spare) {}

  // False when every thread that `light` allows is busy, or no thread could
  // be started; the task is then dropped unrun.
  bool Run(std::move_only_function<void()> task, bool light);

  // Lets idle threads end and waits for every thread.
  void Quit();

 private:
  void Loop();

  const std::size_t bound_;
  const std::size_t spare_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_;
  std::deque<std::move_only_function<void()>> tasks_;
  std::size_t running_ = 0;  // tasks being run
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;
  std::size_t live_ = 0;
  bool quit_ = false;
};

}  // namespace ostrel::httpserver
