#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace halvorn::platform {

// A wake-up shared by several queues, so that one task can wait for whichever of them fills
// first: read Epoch(), poll the queues, then WaitPast(epoch) if none had anything.
class Waker {
 public:
  uint64_t Epoch() const {
    std::lock_guard<std::mutex> lock(mu_);
    return epoch_;
  }
  void Wake() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++epoch_;
    }
    cv_.notify_all();
  }
  void WaitPast(uint64_t epoch) const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return epoch_ != epoch; });
  }
  // The same, but gives up at `until`.
  void WaitPastUntil(uint64_t epoch, std::chrono::steady_clock::time_point until) const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, until, [&] { return epoch_ != epoch; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t epoch_ = 0;
};

// A bounded queue between two tasks. Capacity 0 is a hand-over: Send returns only once the
// receiver has taken the value. Receive answers nothing once the queue is closed and drained.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity, std::shared_ptr<Waker> waker = std::make_shared<Waker>())
      : capacity_(capacity), waker_(std::move(waker)) {}

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::shared_ptr<Waker>& SharedWaker() const { return waker_; }

  // Blocks while the queue is full (and, for capacity 0, until the value was taken). False when
  // the queue is closed.
  bool Send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < std::max<size_t>(capacity_, 1); });
    if (closed_) return false;
    items_.push_back(std::move(value));
    const uint64_t ticket = ++pushed_;
    Notify(lock);
    if (capacity_ == 0) cv_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
    return true;
  }

  // Never blocks: false when the queue is full or closed.
  bool TrySend(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_ || items_.size() >= std::max<size_t>(capacity_, 1)) return false;
    items_.push_back(std::move(value));
    ++pushed_;
    Notify(lock);
    return true;
  }

  std::optional<T> TryReceive() {
    std::unique_lock<std::mutex> lock(mu_);
    return TakeLocked(lock);
  }

  // Blocks until a value arrives; nothing once closed and drained.
  std::optional<T> Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return TakeLocked(lock);
  }

  // Wakes every waiting sender and receiver; values already queued can still be received.
  void Close() {
    std::unique_lock<std::mutex> lock(mu_);
    closed_ = true;
    Notify(lock);
  }

 private:
  std::optional<T> TakeLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  void Notify(std::unique_lock<std::mutex>& lock) {
    cv_.notify_all();
    lock.unlock();
    waker_->Wake();
    lock.lock();
  }

  const size_t capacity_;
  const std::shared_ptr<Waker> waker_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  uint64_t pushed_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace halvorn::platform
