#include <windows.h>

#include <mutex>

#include "platform/service/interrupt.h"

namespace halvorn::platform {
namespace {

// The console calls the handler on a thread of its own; the mutex keeps a call from crossing the
// subscription's end.
std::mutex g_mu;
std::function<void()>* g_callback = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type) {
  // Closing the console, logging off and shutting down keep their default handling.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_callback == nullptr) return FALSE;
  (*g_callback)();
  return TRUE;
}

class ConsoleInterrupt final : public InterruptSubscription {
 public:
  explicit ConsoleInterrupt(std::function<void()> cb) : cb_(std::move(cb)) {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_callback = &cb_;
    }
    installed_ = ::SetConsoleCtrlHandler(OnConsoleControl, TRUE) != FALSE;
  }

  ~ConsoleInterrupt() override {
    if (installed_) ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    std::lock_guard<std::mutex> lock(g_mu);
    g_callback = nullptr;
  }

 private:
  std::function<void()> cb_;
  bool installed_ = false;
};

}  // namespace

std::unique_ptr<InterruptSubscription> SubscribeInterrupt(std::function<void()> on_interrupt) {
  return std::make_unique<ConsoleInterrupt>(std::move(on_interrupt));
}

}  // namespace halvorn::platform
