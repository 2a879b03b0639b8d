/*
 * Implements cancellation by call, by deadline or through a parent. Err works out the state afresh
 * on each call, and Done and WaitFor rely on it. mu_ guards canceled_; the parent and the deadline
 * are set only at construction.
 */
#include "common/context.h"

#include <algorithm>

namespace halvorn {

Error CanceledError() {
  return Error("context canceled");
}
Error DeadlineExceededError() {
  return Error("context deadline exceeded");
}

CancelContext::CancelContext(std::shared_ptr<const Context> parent,
                             std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

void CancelContext::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    canceled_ = true;
  }
  cv_.notify_all();
}

bool CancelContext::Done() const {
  return Err().has_value();
}

// Its own cancellation is reported first, then the parent's error, then the deadline.
MaybeError CancelContext::Err() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (canceled_) return CanceledError();
  }
  if (parent_ != nullptr) {
    if (auto err = parent_->Err()) return err;
  }
  if (deadline_ && Clock::now() >= *deadline_) return DeadlineExceededError();
  return std::nullopt;
}

bool CancelContext::WaitFor(std::chrono::milliseconds timeout) const {
  // A parent can only be polled; without one the condition variable wakes us at once.
  const auto slice = parent_ != nullptr ? std::chrono::milliseconds(10) : timeout;
  const auto until = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  while (!canceled_) {
    // Done() locks mu_ again through Err(), and std::mutex is not recursive: keeping the lock here
    // would deadlock.
    lock.unlock();
    if (Done()) return true;
    lock.lock();
    const auto now = Clock::now();
    if (now >= until) return false;
    auto wake = std::min(until, now + slice);
    // Wakes no later than the deadline, so that the next Done() can report it.
    if (deadline_) wake = std::min(wake, *deadline_);
    cv_.wait_until(lock, wake);
  }
  return true;
}

}  // namespace halvorn
