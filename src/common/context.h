#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.h"

namespace halvorn {

// A cancellation signal passed from the running mode to the server and from the server to every
// call. Implementations must be safe to query from any thread.
class Context {
 public:
  virtual ~Context() = default;
  virtual bool Done() const = 0;
  // "context canceled" or "context deadline exceeded" once done; absent while live.
  virtual MaybeError Err() const = 0;
  // Blocks until the context is done or `timeout` passed; answers Done().
  virtual bool WaitFor(std::chrono::milliseconds timeout) const = 0;
  void Wait() const {
    while (!WaitFor(std::chrono::hours(1))) {
    }
  }
};

Error CanceledError();
Error DeadlineExceededError();

// A context that ends when Cancel() is called, when its deadline passes, or when its parent ends.
class CancelContext final : public Context {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CancelContext(std::shared_ptr<const Context> parent = nullptr,
                         std::optional<Clock::time_point> deadline = std::nullopt);

  static std::shared_ptr<CancelContext> WithTimeout(std::shared_ptr<const Context> parent,
                                                    Clock::duration timeout) {
    return std::make_shared<CancelContext>(std::move(parent), Clock::now() + timeout);
  }

  void Cancel();
  bool Done() const override;
  MaybeError Err() const override;
  bool WaitFor(std::chrono::milliseconds timeout) const override;

 private:
  std::shared_ptr<const Context> parent_;
  std::optional<Clock::time_point> deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool canceled_ = false;
};

}  // namespace halvorn
