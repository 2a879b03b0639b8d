#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "platform/service/service_control.h"

namespace halvorn::winsvc {

inline constexpr char kServiceName[] = "halvorn-pm";

// What the service runs: server::Run in the product, a fake in tests.
using ServerFunc = std::function<MaybeError(std::shared_ptr<const Context>)>;

// The service handler: starts the server and answers the service manager until the service stops.
class handler final : public platform::ServiceHandler {
 public:
  explicit handler(ServerFunc run_server);

  platform::ServiceExit Execute(const std::vector<std::string>& args,
                                platform::ChangeRequests& requests,
                                platform::StatusRecords& statuses) override;

 private:
  ServerFunc run_server_;
};

}  // namespace halvorn::winsvc
