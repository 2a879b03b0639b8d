#include "server/server_entry.h"

namespace halvorn::server {

// gRPC adopts no sockets here: everything is relayed.
platform::ServerEntry EntryOf(grpc::Server*, int loopback_port) {
  return {nullptr, loopback_port};
}

}  // namespace halvorn::server
