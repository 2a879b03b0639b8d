#include "rpc/dispatch.h"

#include "rpc/status_bound.h"

namespace halvorn::rpc {

ServiceDispatch::ServiceDispatch(WindowsPrivilegedHelperServiceServer* impl,
                                 UnaryInterceptor interceptor)
    : impl_(impl), interceptor_(std::move(interceptor)) {}

template <class Req, class Resp>
grpc::Status ServiceDispatch::Call(
    grpc::ServerContext* sc, const std::string& full_method,
    grpc::Status (WindowsPrivilegedHelperServiceServer::*op)(CallContext&, const Req&, Resp*),
    const Req& req, Resp* resp) {
  CallContext ctx(sc);
  // Bounded here, outside every interceptor: the call log and the audit trail keep the whole text.
  if (!interceptor_) return BoundStatusText((impl_->*op)(ctx, req, resp));
  WindowsPrivilegedHelperServiceServer* impl = impl_;
  const UnaryHandler last = [impl, op](CallContext& c, const Message& r, Message* out) {
    return (impl->*op)(c, static_cast<const Req&>(r), static_cast<Resp*>(out));
  };
  return BoundStatusText(interceptor_(ctx, req, UnaryServerInfo{impl, full_method}, last, resp));
}

#define HALVORN_DEFINE(M)                                                               \
  grpc::Status ServiceDispatch::M(grpc::ServerContext* sc, const pb::M##Request* req,   \
                                  pb::M##Response* resp) {                              \
    static const std::string full_method = FullMethodName(#M);                          \
    return Call(sc, full_method, &WindowsPrivilegedHelperServiceServer::M, *req, resp); \
  }
HALVORN_WINDOWS_METHODS(HALVORN_DEFINE)
#undef HALVORN_DEFINE

}  // namespace halvorn::rpc
