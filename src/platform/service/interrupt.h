#pragma once

#include <functional>
#include <memory>

namespace halvorn::platform {

// While alive, the console interrupt (Ctrl+C / Ctrl+Break; on POSIX SIGINT and SIGTERM) calls
// `on_interrupt` on a platform thread instead of ending the process; every further interrupt is
// absorbed the same way. Destroying it restores the default handling.
class InterruptSubscription {
 public:
  virtual ~InterruptSubscription() = default;
};

std::unique_ptr<InterruptSubscription> SubscribeInterrupt(std::function<void()> on_interrupt);

}  // namespace halvorn::platform
