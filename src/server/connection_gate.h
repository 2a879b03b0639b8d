#pragma once

// The outermost step of every call: the server's listening port is reachable by any local
// process, but only connections our listeners accepted (and so admitted) may be served.
#include <grpcpp/server_context.h>

#include <utility>

#include "platform/caller.h"
#include "platform/connection_gate.h"
#include "rpc/interceptor.h"

namespace halvorn::server {

// `inner` (may be empty) behind a gate that refuses, before anything else runs, a call whose
// connection did not come through our own listeners, or whose caller is not on record (the relay
// erased it after a reset, a descriptor was reused): PERMISSION_DENIED "connection not accepted".
// An admitted call carries its caller in the context from here on; nothing looks it up again.
// The call is answered, not cancelled: a cancelled call would reach the client as CANCELLED
// without the reason.
inline rpc::UnaryInterceptor GateConnections(rpc::UnaryInterceptor inner) {
  return [inner = std::move(inner)](rpc::CallContext& ctx, const rpc::Message& req,
                                    const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& next,
                                    rpc::Message* resp) {
    const grpc::ServerContext* sc = ctx.server_context();
    auto caller = sc != nullptr && platform::FromOwnRelay(sc->peer())
                      ? platform::CallerOf(sc->peer())
                      : std::nullopt;
    if (!caller) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "connection not accepted");
    }
    ctx.set_caller(std::move(*caller));
    return inner ? inner(ctx, req, info, next, resp) : next(ctx, req, resp);
  };
}

}  // namespace halvorn::server
