#pragma once

#include <optional>
#include <string>

#include "common/caller.h"

namespace halvorn::platform {

// The caller of the connection a call arrived on, given the call's peer text as gRPC reports it.
// The listeners learn it when they accept a connection (Windows: the pipe client's process or
// the owner of the peer TCP socket, then its token's user; POSIX: SO_PEERCRED on the Unix socket,
// sock_diag on TCP, the groups from the process) and close a connection whose caller they cannot
// determine. Wine's TCP table names no socket's owner: such a peer is served as a caller with no
// account, no process and no privilege, whose files are opened with any local user's rights only.
// Absent for a peer no listener of ours accepted, or whose record is gone: such a connection is
// served to no one. Windows: the server listens on an internal loopback port of its own, where the
// relay takes every connection accepted on the pipe or our TCP endpoint, and any local process
// could connect to that port directly and so bypass the pipe's access rights; only the relay's own
// connections (their local ports recorded before the first byte is relayed and forgotten when the
// relay ends) have a caller. POSIX: the server adopts each accepted socket itself and has no other
// port.
std::optional<Caller> CallerOf(const std::string& peer);

// Drops what the records of connections since closed still hold, so that a crowd of connections
// that came and went leaves nothing behind (Windows: a relay's record goes with the relay).
void ForgetClosedConnections();

// This process itself as a caller, for calls made in-process (tests, tools of our own).
Caller OwnCaller();

}  // namespace halvorn::platform
