// A bounded, closable FIFO shared between threads, and a Notifier that lets
// one thread wait on several queues at once (each Push pokes it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace ostrel::zorbin {

class Notifier {
 public:
  std::uint64_t generation() {
    std::lock_guard lock(mu_);
    return generation_;
  }
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }
  // Waits until something was pushed after `seen` was read, or `deadline`.
  // False on time-out.
  bool WaitUntil(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return generation_ != seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity, Notifier* notifier = nullptr) : capacity_(capacity), notifier_(notifier) {}

  // Waits while the queue is full; false when it is closed.
  bool Push(T item) {
    {
      std::unique_lock lock(mu_);
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
    if (notifier_ != nullptr) notifier_->Notify();
    return true;
  }

  // Adds without waiting; false when full or closed.
  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
    if (notifier_ != nullptr) notifier_->Notify();
    return true;
  }

  std::optional<T> TryPop() {
    std::optional<T> item;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return item;
  }

  // Waits for an item; none once the queue is closed and empty.
  std::optional<T> Pop() {
    std::optional<T> item;
    {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return item;
  }

  // Wakes every waiter; items already queued can still be taken.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
  Notifier* notifier_;
};

}  // namespace ostrel::zorbin
