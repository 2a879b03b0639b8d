#pragma once

#include <optional>
#include <string>

#include "common/caller.h"

namespace halvorn::platform {

// The caller of the connection a call arrived on, given the call's peer text as gRPC reports it.
// The listeners learn it when they accept a connection (Windows: the pipe client's process or
// the owner of the peer TCP socket, then its token's user; POSIX: SO_PEERCRED on the Unix socket,
// sock_diag on TCP) and close a connection whose caller they cannot determine; Windows serves a TCP
// connection whose owner its TCP table does not name (as Wine's never does), and it is absent then.
// Absent for a peer no listener of ours accepted.
std::optional<Caller> CallerOf(const std::string& peer);

}  // namespace halvorn::platform
