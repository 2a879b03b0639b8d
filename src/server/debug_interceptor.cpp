#include "server/interceptors.h"

namespace halvorn::server {

// Placeholder until call logging lands: passes the call on unchanged.
grpc::Status debugInterceptor(rpc::CallContext& ctx, const rpc::Message& req,
                              const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& next,
                              rpc::Message* resp) {
  return next(ctx, req, resp);
}

}  // namespace halvorn::server
