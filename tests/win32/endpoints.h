#pragma once

// Loopback TCP sockets and pipe names for the Windows tests and the relay benchmark.
#include <winsock2.h>

#include <cstdint>
#include <string>

namespace halvorn::testing {

// A socket listening on 127.0.0.1 on a port the system chooses (`port`); INVALID_SOCKET when
// none could be made.
SOCKET ListenLoopback(uint16_t& port);

// A client connected to 127.0.0.1:`port`, without Nagle's delay, whose reads give up after 15 s
// so that a connection that fails shows as a failed check rather than a hang (the wait leaves
// room for Wine, whose owner lookup of each accepted socket can take a second or more); `rcvbuf`,
// when given, is its receive buffer. INVALID_SOCKET when the connection fails.
SOCKET ConnectLoopback(uint16_t port, int rcvbuf = 0);

// A pipe name of this process's own, for `what`.
std::string TestPipeName(const char* what);

}  // namespace halvorn::testing
