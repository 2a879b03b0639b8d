/*
 * Folds a list of interceptors into one by recursion: each is handed a `next` that resumes the
 * list one index further on, and past the end the real handler runs. One that returns without
 * calling `next` ends the call there.
 */
#include "rpc/interceptor.h"

#include <memory>

namespace halvorn::rpc {

namespace {
grpc::Status RunFrom(const std::vector<UnaryInterceptor>& chain, size_t i, CallContext& ctx,
                     const Message& req, const UnaryServerInfo& info, const UnaryHandler& last,
                     Message* resp) {
  if (i == chain.size()) return last(ctx, req, resp);
  // Holds references to this frame, so it must not be used after the interceptor returns.
  const UnaryHandler next = [&](CallContext& c, const Message& r, Message* out) {
    return RunFrom(chain, i + 1, c, r, info, last, out);
  };
  return chain[i](ctx, req, info, next, resp);
}
}  // namespace

UnaryInterceptor ChainUnaryInterceptors(std::vector<UnaryInterceptor> chain) {
  auto shared = std::make_shared<const std::vector<UnaryInterceptor>>(std::move(chain));
  return [shared](CallContext& ctx, const Message& req, const UnaryServerInfo& info,
                  const UnaryHandler& last,
                  Message* resp) { return RunFrom(*shared, 0, ctx, req, info, last, resp); };
}

}  // namespace halvorn::rpc
