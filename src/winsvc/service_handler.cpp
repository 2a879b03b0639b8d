#include "winsvc/service_handler.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "common/version.h"
#include "logger/logger.h"

namespace halvorn::winsvc {
namespace {

using platform::ServiceStatus;

// How long the service manager is to wait for the next checkpoint of a pending state: three of
// the server's progress reports, which come about once a second.
constexpr uint32_t kPendingWaitHintMs = 3000;

ServiceStatus Record(uint32_t state, uint32_t accepts, uint32_t check_point = 0,
                     uint32_t wait_hint = 0) {
  ServiceStatus s;
  s.state = state;
  s.accepts = accepts;
  s.check_point = check_point;
  s.wait_hint = wait_hint;
  return s;
}

// What the server reports while starting, carried to Execute's loop.
enum class Progress { kWaiting, kReady };

// Cancels the context and waits for the server task on every way out of Execute. Every way out
// has received the task's result first, so the join only waits for the thread to end.
struct ServerTask {
  std::shared_ptr<CancelContext> ctx;
  std::thread thread;
  ~ServerTask() {
    ctx->Cancel();
    if (thread.joinable()) thread.join();
  }
};

std::string StartedText() {
  return "service started, version " + std::string(Version());
}

}  // namespace

handler::handler(ServerFunc run_server, StopPolicy stop)
    : run_server_(std::move(run_server)), stop_(std::move(stop)) {}

platform::ServiceExit handler::Execute(const std::vector<std::string>&,
                                       platform::ChangeRequests& requests,
                                       platform::StatusRecords& statuses) {
  using Clock = std::chrono::steady_clock;
  // The latest record reported. An interrogate is answered with it, not with the request's copy,
  // which may predate the running record and would undo it.
  ServiceStatus latest = Record(platform::kStateStartPending, 0);
  statuses.Send(latest);
  // Once Execute ends, whichever way, and after the server has gone.
  struct StoppedMessage {
    ~StoppedMessage() { logger::ServiceMessage(platform::kMsgServiceStopped, "service stopped"); }
  } stopped_message;

  // Shares the requests' waker so one wait covers every queue. Capacity 1 holds the single
  // result, so the server task never blocks on it.
  const auto waker = requests.SharedWaker();
  auto done = std::make_shared<platform::Queue<MaybeError>>(1, waker);
  // Reports beyond its capacity are dropped: a missed checkpoint costs nothing.
  auto progress = std::make_shared<platform::Queue<Progress>>(16, waker);
  const StartProgress tell{[progress] { progress->TrySend(Progress::kWaiting); },
                           [progress] { progress->TrySend(Progress::kReady); }};
  ServerTask task{std::make_shared<CancelContext>(), {}};
  task.thread = std::thread(
      [run = run_server_, ctx = task.ctx, done, tell] { done->TrySend(run(ctx, tell)); });

  uint32_t start_check_point = 0;
  // Once a stop was asked for: when, the checkpoint last reported, when the next is due, and
  // whether the running calls' tools were ended.
  std::optional<Clock::time_point> stop_began;
  uint32_t stop_check_point = 0;
  Clock::time_point next_stop_report;
  bool tools_ended = false;
  for (;;) {
    const uint64_t epoch = waker->Epoch();
    if (auto result = done->TryReceive()) {
      if (stop_began) return {false, 0};  // the graceful stop, running calls included, is over
      if (*result) {
        logger::ServiceMessage(platform::kMsgServerError,
                               "server exited with error: " + (*result)->Text());
        return {true, 1};
      }
      return {false, 0};
    }
    if (auto p = progress->TryReceive()) {
      if (latest.state != platform::kStateStartPending) continue;
      latest =
          *p == Progress::kReady
              ? Record(platform::kStateRunning, platform::kAcceptStop | platform::kAcceptShutdown |
                                                    platform::kAcceptPreshutdown)
              : Record(platform::kStateStartPending, 0, ++start_check_point, kPendingWaitHintMs);
      statuses.Send(latest);
      if (*p == Progress::kReady) {
        logger::ServiceMessage(platform::kMsgServiceStarted, StartedText());
      }
      continue;
    }
    if (auto req = requests.TryReceive()) {
      switch (req->cmd) {
        case platform::kControlStop:
        case platform::kControlShutdown:
        case platform::kControlPreshutdown:  // the system is going down: stop before it does
          if (!stop_began) {
            // Reported before the server hears of it: a server that stops at once still leaves
            // the service stop-pending first.
            stop_began = Clock::now();
            next_stop_report = *stop_began + stop_.report_every;
            latest = Record(platform::kStateStopPending, 0, ++stop_check_point, kPendingWaitHintMs);
            statuses.Send(latest);
            task.ctx->Cancel();
          }
          break;
        case platform::kControlInterrogate:
          statuses.Send(latest);
          break;
        default:
          logger::Plain("unexpected SCM command " + std::to_string(req->cmd) + " \u2014 ignoring");
          break;
      }
      continue;
    }
    if (!stop_began) {
      waker->WaitPast(epoch);
      continue;
    }
    // Draining: a new checkpoint now and then shows the service manager (and Windows Installer,
    // which waits 30 s for a stop) that the stop goes on.
    const auto now = Clock::now();
    if (now >= next_stop_report) {
      latest = Record(platform::kStateStopPending, 0, ++stop_check_point, kPendingWaitHintMs);
      statuses.Send(latest);
      next_stop_report = now + stop_.report_every;
    }
    // A call still running a tool this long would outlast the installer's wait: its tool is ended,
    // so that the call answers and the service stops in time.
    const auto end_tools_at = *stop_began + stop_.end_tools_after;
    if (!tools_ended && now >= end_tools_at) {
      logger::Plain("stop: ending the tools of calls still running");
      if (stop_.end_tools) stop_.end_tools();
      tools_ended = true;
    }
    waker->WaitPastUntil(epoch,
                         tools_ended ? next_stop_report : std::min(next_stop_report, end_tools_at));
  }
}

}  // namespace halvorn::winsvc
