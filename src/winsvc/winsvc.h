#pragma once

#include "winsvc/service_handler.h"

namespace halvorn::winsvc {

// Registers the service "halvorn-pm" and its event-log source.
MaybeError Install();
// Marks the service for deletion and removes its event-log source.
MaybeError Uninstall();
// Runs `run_server` under the service manager until the service stops.
MaybeError RunAsService(ServerFunc run_server);

}  // namespace halvorn::winsvc
