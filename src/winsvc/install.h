#pragma once

#include <string>

#include "common/error.h"

namespace halvorn::winsvc {

// Registers the service "halvorn-pm" and its event-log source.
MaybeError Install();
// Marks the service for deletion and removes its event-log source.
MaybeError Uninstall();

// The absolute, cleaned path of the running program file.
Result<std::string> resolveExePath();

}  // namespace halvorn::winsvc
