#pragma once

#include <optional>

#include "common/caller.h"

namespace halvorn::platform::posix {

// Who is at the other end of an accepted Unix socket (SO_PEERCRED).
std::optional<Caller> UnixPeerCaller(int conn);
// Who owns the peer of an accepted loopback TCP socket: sock_diag gives the owning uid and the
// socket's inode, the process holding that inode is looked for in /proc.
std::optional<Caller> TcpPeerCaller(int conn);
// Remembers `caller` for the connection `conn` that gRPC is about to adopt; its calls carry the
// peer text "fd:<conn>". Call before the server sees the connection.
void RememberCaller(int conn, Caller caller);

}  // namespace halvorn::platform::posix
