/*
 * Lets gRPC adopt accepted sockets; the callback borrows `server` and must not outlive it.
 */
#include <grpcpp/server_posix.h>

#include "server/server_entry.h"

namespace halvorn::server {

platform::ServerEntry EntryOf(grpc::Server* server, int loopback_port) {
  return {[server](int fd) { grpc::AddInsecureChannelFromFd(server, fd); }, loopback_port};
}

}  // namespace halvorn::server
