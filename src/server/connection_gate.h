#pragma once

// The outermost step of every call: the server's listening port is reachable by any local
// process, but only connections our listeners accepted (and so admitted) may be served.
#include <grpcpp/server_context.h>

#include <utility>

#include "platform/connection_gate.h"
#include "rpc/interceptor.h"

namespace halvorn::server {

// `inner` (may be empty) behind a gate that refuses, before anything else runs, a call whose
// connection did not come through our own listeners: PERMISSION_DENIED "connection not accepted".
// The call is answered, not cancelled: a cancelled call would reach the client as CANCELLED
// without the reason.
inline rpc::UnaryInterceptor GateConnections(rpc::UnaryInterceptor inner) {
  return [inner = std::move(inner)](rpc::CallContext& ctx, const rpc::Message& req,
                                    const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& next,
                                    rpc::Message* resp) {
    const grpc::ServerContext* sc = ctx.server_context();
    if (sc == nullptr || !platform::FromOwnRelay(sc->peer())) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "connection not accepted");
    }
    return inner ? inner(ctx, req, info, next, resp) : next(ctx, req, resp);
  };
}

}  // namespace halvorn::server
