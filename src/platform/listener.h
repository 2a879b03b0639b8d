#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <memory>
#include <string>

#include "common/error.h"

namespace halvorn::platform {

// How accepted connections reach the gRPC server: a platform detail. On POSIX the server adopts
// each accepted socket; on Windows connections are relayed.
class ServerHost {
 public:
  virtual ~ServerHost() = default;
  // Called on the builder before the server is built.
  virtual void Prepare(grpc::ServerBuilder& builder) = 0;
  // Called once the server runs.
  virtual void Attach(grpc::Server* server) = 0;
  // Called before the graceful stop: connections accepted from now on are closed.
  virtual void Detach() = 0;
};

std::unique_ptr<ServerHost> NewServerHost();

class Listener {
 public:
  virtual ~Listener() = default;
  // The endpoint as the log shows it: the pipe path or "127.0.0.1:50052".
  virtual const std::string& Addr() const = 0;
  // Accepts connections and hands them to `host` until Close(); answers an error only when the
  // listener fails on its own.
  virtual MaybeError Serve(ServerHost& host) = 0;
  // Stops accepting and releases the endpoint. Safe to call more than once and from any thread.
  virtual void Close() = 0;
};

// The named pipe "\\.\pipe\NAME" (on POSIX its Unix-socket stand-in), reachable only by the
// machine's administrators and the helper's own account.
Result<std::unique_ptr<Listener>> ListenPipe(const std::string& pipe_path);
// A TCP listener on an IPv4 "host:port".
Result<std::unique_ptr<Listener>> ListenTcp(const std::string& addr);

}  // namespace halvorn::platform
