#pragma once

// The first step of every call: the server's listening port is reachable by any local process,
// but only connections our listeners accepted (and so admitted) may be served.
#include <grpcpp/server_context.h>

#include <optional>
#include <utility>

#include "platform/net/caller.h"
#include "rpc/call_context.h"

namespace halvorn::server {

// Refuses, before anything else runs, a call whose connection did not come through our own
// listeners, or whose caller is not on record (the relay erased it after a reset, a descriptor
// was reused): PERMISSION_DENIED "connection not accepted". An admitted call carries its caller
// in the context from here on; nothing looks it up again. The call is answered, not cancelled: a
// cancelled call would reach the client as CANCELLED without the reason.
inline std::optional<grpc::Status> AdmitConnection(rpc::CallContext& ctx) {
  const grpc::ServerContextBase* sc = ctx.server_context();
  auto caller = sc != nullptr ? platform::CallerOf(sc->peer()) : std::nullopt;
  if (!caller) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "connection not accepted");
  ctx.set_caller(std::move(*caller));
  return std::nullopt;
}

}  // namespace halvorn::server
