#pragma once

#include "common/error.h"

namespace halvorn::winsvc {

// Registers the service "halvorn-pm" and its event-log source.
MaybeError Install();
// Marks the service for deletion and removes its event-log source.
MaybeError Uninstall();
// Runs under the service manager until the service stops.
MaybeError RunAsService();

}  // namespace halvorn::winsvc
