#include "logger/logger.h"
#include "managedconfig/managedconfig.h"
#include "server/guards.h"
#include "server/interceptors.h"
#include "server/status_text.h"

namespace halvorn::server {

grpc::Status managedConfigInterceptor(rpc::CallContext& ctx, const rpc::Message& req,
                                      const rpc::UnaryServerInfo& info,
                                      const rpc::UnaryHandler& next, rpc::Message* resp) {
  // Taken on every call, guarded or not, so that a reload can fall on any call.
  const managedconfig::Config cfg = managedconfig::Get();
  grpc::Status refusal = checkGuard(cfg, info.full_method);
  if (!refusal.ok()) {
    logger::Info("rpc blocked by managed config", "method", info.full_method, "err",
                 StatusErrorText(refusal));
    return refusal;
  }
  // The installer methods read what policy says about packages from the call, since the
  // operations layer may not reach into the policy store itself.
  ctx.set_installer_policy(cfg.installerPolicy());
  return next(ctx, req, resp);
}

}  // namespace halvorn::server
