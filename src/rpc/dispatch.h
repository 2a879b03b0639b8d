#pragma once

#include <grpcpp/impl/service_type.h>

#include "rpc/interceptor.h"
#include "rpc/service.h"

namespace halvorn::rpc {

// Registers the sixteen methods with the gRPC server. The framework decodes each request (an
// undecodable one is answered INTERNAL before anything here runs); the dispatch step then passes
// the call through the interceptor (if any) with the full method name, and on to `impl`.
class ServiceDispatch final : public grpc::Service {
 public:
  ServiceDispatch(WindowsPrivilegedHelperServiceServer* impl, UnaryInterceptor interceptor);

 private:
  template <class Req, class Resp>
  void AddUnary(std::string_view method,
                grpc::Status (WindowsPrivilegedHelperServiceServer::*op)(CallContext&, const Req&,
                                                                         Resp*));

  WindowsPrivilegedHelperServiceServer* impl_;
  UnaryInterceptor interceptor_;
};

}  // namespace halvorn::rpc
