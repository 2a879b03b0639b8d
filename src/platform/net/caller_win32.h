#pragma once

// Who is at the other end of a connection the Windows listeners accepted.
#include <winsock2.h>
//
#include <windows.h>
//
#include <iphlpapi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/caller.h"

namespace halvorn::platform::win32 {

// The caller running process `pid`: its token's user SID as the account, its name ("DOMAIN\user",
// or the SID's text where no name can be found: a domain account whose controller is out of
// reach), privileged when that is SYSTEM or a member of BUILTIN\Administrators, and the process
// handle, kept. With `socket_created` (FILETIME units), a process created after that socket is
// not the socket's creator (its id was recycled) and is refused. Absent when the process or its
// token cannot be read.
std::optional<Caller> ProcessCaller(DWORD pid, std::optional<LONGLONG> socket_created = {});
// The caller of a connected server end of a pipe: its client process.
std::optional<Caller> PipeClientCaller(HANDLE pipe);
// The process owning the client end of the accepted loopback socket `conn`, from the system's TCP
// table, and when that socket was created; absent when the table names none.
struct TcpOwner {
  DWORD pid = 0;
  LONGLONG created = 0;  // FILETIME units; 0 when the table does not say
};
// The system's IPv4 TCP table of class `what` (a MIB_TCPTABLE_OWNER_* as bytes); empty when it
// cannot be read.
std::vector<BYTE> TcpTable(TCP_TABLE_CLASS what);
std::optional<TcpOwner> TcpPeerOwner(SOCKET conn);
// Whether the system's TCP table names the processes owning sockets: Windows' does; Wine's names
// none (pid 0 for every socket).
bool TcpTableNamesOwners();
// A caller nobody could name (a TCP peer under Wine): no account, no process, no privilege. Its
// files are opened with any local user's rights (CallerImpersonationToken).
Caller UnknownCaller();

// The user SID of `token`, as its bytes; empty when it cannot be read.
std::vector<BYTE> TokenUserSid(HANDLE token);
// The user SID of the running process.
std::vector<BYTE> OwnUserSid();

// While alive, marks the loopback connection from 127.0.0.1:`local_port` as one of the relay's
// own and names the caller it relays (platform::CallerOf; absent: unknown, and the connection is
// served to no one).
class RelayPortRecord {
 public:
  RelayPortRecord(uint16_t local_port, std::optional<Caller> caller);
  ~RelayPortRecord();
  RelayPortRecord(const RelayPortRecord&) = delete;
  RelayPortRecord& operator=(const RelayPortRecord&) = delete;

 private:
  struct Entry;
  std::unique_ptr<Entry> entry_;
};

}  // namespace halvorn::platform::win32
