/*
 * Turns SIGINT and SIGTERM into callback calls on an ordinary thread. The signal handler only
 * writes a byte to a pipe; the thread reading the other end runs the callback, which may therefore
 * lock and allocate. The pipe's global descriptor must be set before the handlers are installed
 * and cleared after they are restored.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/posix/unique_fd_posix.h"
#include "platform/service/interrupt.h"

namespace halvorn::platform {
namespace {

int g_wake_fd = -1;  // write end, used by the signal handler (async-signal-safe write only)

void OnSignal(int) {
  // The write may change errno under the code that the signal interrupted.
  const int saved = errno;
  if (g_wake_fd >= 0) (void)!::write(g_wake_fd, "i", 1);
  errno = saved;
}

class PosixInterrupt final : public InterruptSubscription {
 public:
  explicit PosixInterrupt(std::function<void()> cb) : cb_(std::move(cb)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    g_wake_fd = write_.get();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    thread_ = std::thread([this] { Loop(); });
  }

  ~PosixInterrupt() override {
    if (read_.get() < 0) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    (void)!::write(write_.get(), "q", 1);
    // Interrupts queued ahead of the 'q' still reach the callback, and a running one is waited
    // for, so the callback must not destroy the subscription itself.
    thread_.join();
    g_wake_fd = -1;  // the handler lets go of the pipe before the members close it
  }

 private:
  void Loop() {
    char c = 0;
    for (;;) {
      const ssize_t n = ::read(read_.get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 'q') return;
      cb_();
    }
  }

  std::function<void()> cb_;
  UniqueFd read_, write_;  // the wake-up pipe
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<InterruptSubscription> SubscribeInterrupt(std::function<void()> on_interrupt) {
  return std::make_unique<PosixInterrupt>(std::move(on_interrupt));
}

}  // namespace halvorn::platform
