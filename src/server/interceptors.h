#pragma once

#include "rpc/interceptor.h"

namespace halvorn::server {

// Logs every call at debug level: "rpc received", then "rpc ok" or "rpc error".
grpc::Status debugInterceptor(rpc::CallContext& ctx, const rpc::Message& req,
                              const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& next,
                              rpc::Message* resp);

// Refuses methods whose plugin the machine policy disables.
grpc::Status managedConfigInterceptor(rpc::CallContext& ctx, const rpc::Message& req,
                                      const rpc::UnaryServerInfo& info,
                                      const rpc::UnaryHandler& next, rpc::Message* resp);

}  // namespace halvorn::server
