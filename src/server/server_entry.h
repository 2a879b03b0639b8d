#pragma once

#include <grpcpp/server.h>

#include "platform/net/listener.h"

namespace halvorn::server {

// How the platform's listeners reach `server`: by handing it accepted sockets where gRPC can adopt
// them, else through `loopback_port`, where it listens itself.
platform::ServerEntry EntryOf(grpc::Server* server, int loopback_port);

}  // namespace halvorn::server
