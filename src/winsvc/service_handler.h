#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/start_progress.h"
#include "platform/process/process.h"
#include "platform/service/service_control.h"

namespace halvorn::winsvc {

inline constexpr char kServiceName[] = "halvorn-pm";

// What the service runs: server::Run in the product, a fake in tests. It serves until the context
// ends and tells its start-up through the progress it is given.
using ServerFunc =
    std::function<MaybeError(std::shared_ptr<const Context>, const StartProgress& progress)>;

// How a stop is carried out. The server drains without a limit of its own, but Windows Installer
// waits at most 30 s for a service to stop during an upgrade or uninstall, and the system at
// shutdown not much longer.
struct StopPolicy {
  // How often the stop-pending checkpoint advances while the server drains.
  std::chrono::milliseconds report_every{1000};
  // Running calls' tools are ended this long after the stop began, so that the calls answer.
  std::chrono::milliseconds end_tools_after{20000};
  std::function<void()> end_tools = platform::EndRunningTools;
};

// The service handler: starts the server and answers the service manager until the service stops.
// Stop, shutdown and preshutdown all stop the service: stop-pending with a new checkpoint every
// `report_every` while the server drains, and the tools of calls still running ended after
// `end_tools_after`. The service is start-pending until the server is ready, with a new checkpoint
// each time the server says it still waits (for its port), and running from then on.
class handler final : public platform::ServiceHandler {
 public:
  explicit handler(ServerFunc run_server, StopPolicy stop = {});

  platform::ServiceExit Execute(const std::vector<std::string>& args,
                                platform::ChangeRequests& requests,
                                platform::StatusRecords& statuses) override;

 private:
  ServerFunc run_server_;
  StopPolicy stop_;
};

}  // namespace halvorn::winsvc
