// The service dispatcher under systemd: signals stand in for control requests and sd_notify
// datagrams for status reports.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/posix/syserror_posix.h"
#include "platform/posix/unique_fd_posix.h"
#include "platform/service/sd_notify_posix.h"
#include "platform/service/service_control.h"

namespace halvorn::platform {
namespace {

// Control codes for the signals other than SIGTERM: user-defined codes (128-255), so the handler
// treats them as unexpected and keeps running.
constexpr uint32_t kControlSighup = 129;
constexpr uint32_t kControlSigusr1 = 130;
constexpr uint32_t kControlSigusr2 = 131;

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};

uint32_t ControlFor(int sig) {
  switch (sig) {
    case SIGTERM:
      return kControlStop;  // systemd stops, and shuts down, with SIGTERM
    case SIGHUP:
      return kControlSighup;
    case SIGUSR1:
      return kControlSigusr1;
    case SIGUSR2:
      return kControlSigusr2;
  }
  return 0;
}

int g_signal_fd = -1;  // write end; the handler only writes to it (async-signal-safe)

void OnSignal(int sig) {
  const int saved = errno;
  const auto b = static_cast<unsigned char>(sig);
  if (g_signal_fd >= 0) (void)!::write(g_signal_fd, &b, 1);
  errno = saved;
}

// While alive, the signals above become change requests (built by `make`) on its own thread.
class SignalRequests {
 public:
  template <class Make>
  SignalRequests(ChangeRequests& requests, Make make) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      err_ = SysError("pipe", errno);
      return;
    }
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    g_signal_fd = write_.get();
    thread_ = std::thread([this, &requests, make] {
      unsigned char b = 0;
      for (;;) {
        const ssize_t n = ::read(read_.get(), &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) return;
        requests.TrySend(make(ControlFor(b)));  // dropped once the service has stopped
      }
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
  }

  ~SignalRequests() {
    if (read_.get() < 0) return;
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    const unsigned char quit = 0;
    (void)!::write(write_.get(), &quit, 1);
    thread_.join();
    g_signal_fd = -1;  // the handler lets go of the pipe before the members close it
  }

  const MaybeError& err() const { return err_; }

 private:
  UniqueFd read_, write_;  // signals in, one byte each
  struct sigaction old_[std::size(kSignals)]{};
  std::thread thread_;
  MaybeError err_;
};

}  // namespace

MaybeError RunServiceDispatcher(const std::string& name, ServiceHandler& handler) {
  auto notify = NotifySocket::FromEnvironment();
  if (!notify.ok()) return Error::Wrap("connect to service manager", notify.error());
  const NotifySocket& manager = notify.value();

  std::mutex mu;
  ServiceStatus current;  // the record last reported
  ChangeRequests requests(16);
  StatusRecords statuses(0);

  MaybeError result;
  {
    SignalRequests signals(requests, [&](uint32_t cmd) {
      ChangeRequest r;
      r.cmd = cmd;
      std::lock_guard<std::mutex> lock(mu);
      r.current_status = current;
      return r;
    });
    if (signals.err()) return Error::Wrap("connect to service manager", *signals.err());

    // Reports each record as the handler hands it over. A failed notification is not fatal:
    // the manager may have gone away, and the service keeps serving.
    std::thread reporter([&] {
      while (auto s = statuses.Receive()) {
        {
          std::lock_guard<std::mutex> lock(mu);
          current = *s;
        }
        (void)manager.Send(NotifyText(*s));
      }
    });

    const ServiceExit exit = handler.Execute({name}, requests, statuses);
    requests.Close();
    statuses.Close();
    reporter.join();

    const ServiceStatus stopped = StoppedStatus(exit);
    (void)manager.Send(NotifyText(stopped));
    // systemd learns failure only from the process status, so a failed stop is an error here.
    if (stopped.win32_exit_code == kErrorServiceSpecificError) {
      result = Error("service stopped with service-specific exit code " +
                     std::to_string(stopped.service_specific_exit_code));
    } else if (stopped.win32_exit_code != 0) {
      result = Error("service stopped with exit code " + std::to_string(stopped.win32_exit_code));
    }
  }  // signals keep being absorbed until the stopped state was reported
  return result;
}

}  // namespace halvorn::platform
