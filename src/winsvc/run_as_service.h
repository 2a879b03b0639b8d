#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/service/event_log.h"
#include "platform/service/service_control.h"
#include "winsvc/service_handler.h"

namespace halvorn::winsvc {

// Runs `run_server` under the service manager until the service stops.
MaybeError RunAsService(ServerFunc run_server);

// The platform parts the service mode drives; tests replace them.
struct ServiceHost {
  std::function<Result<std::unique_ptr<platform::EventSource>>(const std::string& source)>
      open_event_source;
  std::function<MaybeError(const std::string& name, platform::ServiceHandler& handler)>
      run_dispatcher;
  ServerFunc run_server;
};

// The product's parts: the platform's event log and dispatcher, and the server the entry hands in.
ServiceHost DefaultServiceHost(ServerFunc run_server);

// RunAsService with the given parts.
MaybeError RunAsServiceWith(const ServiceHost& host);

}  // namespace halvorn::winsvc
