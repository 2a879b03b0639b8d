#pragma once

// Who is at the other end of a connection the Windows listeners accepted.
#include <winsock2.h>
//
#include <windows.h>

#include <optional>
#include <vector>

#include "common/caller.h"

namespace halvorn::platform::win32 {

// The user ("DOMAIN\user") of process `pid`'s token, privileged when that is SYSTEM or a member
// of BUILTIN\Administrators; absent when the process or its token cannot be read.
std::optional<Caller> ProcessCaller(DWORD pid);
// The caller of a connected server end of a pipe: its client process.
std::optional<Caller> PipeClientCaller(HANDLE pipe);
// The process owning the client end of the accepted loopback socket `conn`, from the system's TCP
// table; 0 when the table names none.
DWORD TcpPeerOwner(SOCKET conn);
// Whether the system's TCP table names the processes owning sockets: Windows' does; Wine's names
// none (pid 0 for every socket).
bool TcpTableNamesOwners();

// The user SID of `token`, as its bytes; empty when it cannot be read.
std::vector<BYTE> TokenUserSid(HANDLE token);
// The user SID of the running process.
std::vector<BYTE> OwnUserSid();

}  // namespace halvorn::platform::win32
