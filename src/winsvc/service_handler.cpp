#include "winsvc/service_handler.h"

#include <thread>

#include "logger/logger.h"

namespace halvorn::winsvc {
namespace {

using platform::ServiceStatus;

ServiceStatus Record(uint32_t state, uint32_t accepts) {
  ServiceStatus s;
  s.state = state;
  s.accepts = accepts;
  return s;
}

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

}  // namespace

handler::handler(ServerFunc run_server) : run_server_(std::move(run_server)) {}

platform::ServiceExit handler::Execute(const std::vector<std::string>&,
                                       platform::ChangeRequests& requests,
                                       platform::StatusRecords& statuses) {
  // The latest record reported. An interrogate is answered with it, not with the request's copy,
  // which may predate the running record and would undo it.
  ServiceStatus latest = Record(platform::kStateStartPending, 0);
  statuses.Send(latest);

  // Shares the requests' waker so one wait covers both queues. Capacity 1 holds the single
  // result, so the server task never blocks on it.
  const auto waker = requests.SharedWaker();
  auto done = std::make_shared<platform::Queue<MaybeError>>(1, waker);
  ServerTask task{std::make_shared<CancelContext>(), {}};
  task.thread = std::thread([run = run_server_, ctx = task.ctx, done] { done->TrySend(run(ctx)); });

  latest = Record(platform::kStateRunning, platform::kAcceptStop | platform::kAcceptShutdown);
  statuses.Send(latest);

  for (;;) {
    const uint64_t epoch = waker->Epoch();
    if (auto result = done->TryReceive()) {
      if (*result) {
        logger::Plain("server exited with error: " + (*result)->Text());
        return {true, 1};
      }
      return {false, 0};
    }
    if (auto req = requests.TryReceive()) {
      switch (req->cmd) {
        case platform::kControlStop:
        case platform::kControlShutdown:
          statuses.Send(Record(platform::kStateStopPending, 0));
          task.ctx->Cancel();
          (void)done->Receive();  // the graceful stop, running calls included
          return {false, 0};
        case platform::kControlInterrogate:
          statuses.Send(latest);
          break;
        default:
          logger::Plain("unexpected SCM command " + std::to_string(req->cmd) + " \u2014 ignoring");
          break;
      }
      continue;
    }
    waker->WaitPast(epoch);
  }
}

}  // namespace halvorn::winsvc
