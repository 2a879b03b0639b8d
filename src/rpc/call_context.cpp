/*
 * Tells a running operation whether to stop by polling gRPC's server context; WaitFor relies on
 * Done, which relies on Err.
 */
#include "rpc/call_context.h"

#include <algorithm>
#include <thread>

namespace halvorn::rpc {

std::shared_ptr<const InstallerPolicy> CallContext::DefaultPolicy() {
  static const auto safe = std::make_shared<const InstallerPolicy>();
  return safe;
}

MaybeError CallContext::Err() const {
  if (sc_ == nullptr) return std::nullopt;
  // Checked before cancellation, so a call that is both expired and cancelled reports the
  // deadline.
  if (std::chrono::system_clock::now() >= sc_->deadline()) return DeadlineExceededError();
  if (sc_->IsCancelled()) return CanceledError();
  return std::nullopt;
}

bool CallContext::WaitFor(std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!Done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    // Sleeps in slices to notice cancellation early: 25 ms becomes roughly 10, 10 and 5.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(10)));
  }
  return true;
}

}  // namespace halvorn::rpc
