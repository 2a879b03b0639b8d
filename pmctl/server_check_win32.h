#pragma once

// Who may serve the client on Windows.
#include <windows.h>

#include <string>

namespace halvorn::pmctl {

// Empty when process `pid` runs as Local System, as an elevated administrator or as this client's
// own user; otherwise the refusal to show (NotTheService), the user unknown when its token
// cannot be read.
std::string ServerRefusal(const std::string& endpoint, DWORD pid);

}  // namespace halvorn::pmctl
