#pragma once

// Who may open, and make instances of, the helper's named pipe.
#include <windows.h>

#include <string>

#include "common/error.h"

namespace halvorn::platform::win32 {

// The pipe's access list in SDDL, protected: full access for Local System and the built-in
// Administrators and, when the helper runs unprivileged (neither SYSTEM nor an elevated
// administrator, as a caller would be judged), for its own account `user_sid` too. Making each
// further instance of the pipe needs that access, so without it an unprivileged run could serve
// no second client; an elevated run does not admit its account's unelevated processes.
std::wstring PipeSddl(const std::wstring& user_sid, bool privileged);

// PipeSddl for the running process's token.
Result<std::wstring> OwnPipeSddl();

}  // namespace halvorn::platform::win32
