#include "rpc/dispatch.h"

#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_service_method.h>

namespace halvorn::rpc {

ServiceDispatch::ServiceDispatch(WindowsPrivilegedHelperServiceServer* impl,
                                 UnaryInterceptor interceptor)
    : impl_(impl), interceptor_(std::move(interceptor)) {
#define HALVORN_ADD(M) AddUnary(#M, &WindowsPrivilegedHelperServiceServer::M);
  HALVORN_WINDOWS_METHODS(HALVORN_ADD)
#undef HALVORN_ADD
}

template <class Req, class Resp>
void ServiceDispatch::AddUnary(
    std::string_view method,
    grpc::Status (WindowsPrivilegedHelperServiceServer::*op)(CallContext&, const Req&, Resp*)) {
  auto path = std::make_shared<const std::string>(FullMethodName(method));
  auto step = [this, path, op](WindowsPrivilegedHelperServiceServer* impl, grpc::ServerContext* sc,
                               const Req* req, Resp* resp) {
    CallContext ctx(sc);
    if (!interceptor_) return (impl->*op)(ctx, *req, resp);
    const UnaryHandler last = [impl, op](CallContext& c, const Message& r, Message* out) {
      return (impl->*op)(c, static_cast<const Req&>(r), static_cast<Resp*>(out));
    };
    return interceptor_(ctx, *req, UnaryServerInfo{impl, *path}, last, resp);
  };
  AddMethod(new grpc::internal::RpcServiceMethod(
      path->c_str(), grpc::internal::RpcMethod::NORMAL_RPC,
      new grpc::internal::RpcMethodHandler<WindowsPrivilegedHelperServiceServer, Req, Resp>(
          step, impl_)));
}

}  // namespace halvorn::rpc
