#pragma once

// The accounts that are the machine's own: whatever only they can change, no ordinary user can.
#include <windows.h>

namespace halvorn::platform::win32 {

// SYSTEM, Administrators, TrustedInstaller, or the account this process runs as (SYSTEM for the
// service; the administrator running -install).
bool IsMachineAccount(PSID sid);

}  // namespace halvorn::platform::win32
