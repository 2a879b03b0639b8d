#pragma once

#include "common/error.h"

namespace halvorn::platform {

// Whether the service manager started this process (Windows: the parent is "services.exe" in
// session 0; POSIX: systemd, i.e. parent PID 1 and INVOCATION_ID set).
Result<bool> StartedByServiceManager();

}  // namespace halvorn::platform
