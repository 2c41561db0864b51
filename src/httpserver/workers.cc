#include "httpserver/workers.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace ostrel::httpserver {
namespace {

// A handler thread waits this long for the next request before it ends.
constexpr auto kIdleWorker = std::chrono::seconds(10);

}  // namespace

bool Workers::Run(std::move_only_function<void()> task, bool light) {
  std::unique_lock lock(mu_);
  // Queued tasks are those an idle thread is about to take: they count as
  // running already.
  if (running_ + tasks_.size() >= bound_ + (light ? spare_ : 0)) return false;
  tasks_.push_back(std::move(task));
  if (idle_ + starting_ >= tasks_.size()) {
    cv_.notify_one();
    return true;
  }
  ++live_;
  ++starting_;
  try {
    std::thread([this] { Loop(); }).detach();
  } catch (const std::system_error&) {
    --live_;
    --starting_;
    tasks_.pop_back();
    return false;
  }
  return true;
}

void Workers::Quit() {
  std::unique_lock lock(mu_);
  quit_ = true;
  cv_.notify_all();
  done_.wait(lock, [&] { return live_ == 0; });
  quit_ = false;
}

void Workers::Loop() {
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    ++idle_;
    bool woken = cv_.wait_for(lock, kIdleWorker, [&] { return !tasks_.empty() || quit_; });
    --idle_;
    if (!woken || tasks_.empty()) break;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
    --running_;
  }
  if (--live_ == 0) done_.notify_all();
}

}  // namespace ostrel::httpserver
