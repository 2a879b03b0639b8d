#pragma once

#include <string>

#include "common/error.h"

namespace halvorn::winsvc {

// Registers the audit trail's own log, "Halvorn", readable and writable by SYSTEM and
// administrators only, with its source, whose messages are those of `exe` (the program itself).
MaybeError InstallAuditLog(const std::string& exe);

// Removes that registration.
MaybeError RemoveAuditLog();

}  // namespace halvorn::winsvc
