#pragma once

#include <string>

namespace halvorn::platform {

// Whether a call's connection reached the server the way the platform's listeners hand
// connections over. `grpc_peer` is the call's peer as gRPC names it ("ipv4:127.0.0.1:50123").
//
// Windows: the server listens on an internal loopback port of its own and every connection
// accepted on the pipe or our TCP endpoint is relayed to it; any local process could connect to
// that port directly and so bypass the pipe's access rights. Only the relay's own connections
// count: their local ports are recorded before the first byte is relayed and forgotten when the
// relay ends. POSIX: the server adopts each accepted socket itself and has no other port, so
// every connection counts.
bool FromOwnRelay(const std::string& grpc_peer);

}  // namespace halvorn::platform
