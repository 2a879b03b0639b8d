/*
 * Runs a callback on SIGINT or SIGTERM, outside signal context. The handler only writes a byte to
 * a pipe; a thread blocked in Loop() reads it and calls cb_. The destructor puts the old handlers
 * back, sends 'q' and joins that thread.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/interrupt.h"

namespace halvorn::platform {
namespace {

int g_wake_fd = -1;  // write end, used by the signal handler (async-signal-safe write only)

void OnSignal(int) {
  // The interrupted code may be about to read errno.
  const int saved = errno;
  if (g_wake_fd >= 0) (void)!::write(g_wake_fd, "i", 1);
  errno = saved;
}

class PosixInterrupt final : public InterruptSubscription {
 public:
  explicit PosixInterrupt(std::function<void()> cb) : cb_(std::move(cb)) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    // Set before the handlers go in, so the first signal already finds the pipe.
    g_wake_fd = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    thread_ = std::thread([this] { Loop(); });
  }

  ~PosixInterrupt() override {
    // pipe2 failed, so no handler or thread was set up.
    if (fds_[0] < 0) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    (void)!::write(fds_[1], "q", 1);
    // Waits for a running cb_, so cb_ must not destroy this object.
    thread_.join();
    g_wake_fd = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

 private:
  void Loop() {
    char c = 0;
    for (;;) {
      const ssize_t n = ::read(fds_[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 'q') return;
      cb_();
    }
  }

  std::function<void()> cb_;
  int fds_[2] = {-1, -1};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<InterruptSubscription> SubscribeInterrupt(std::function<void()> on_interrupt) {
  return std::make_unique<PosixInterrupt>(std::move(on_interrupt));
}

}  // namespace halvorn::platform
