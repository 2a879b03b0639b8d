#pragma once

#include <string>

#include "halvorn/pm/windows/v1/windows.grpc.pb.h"
#include "rpc/interceptor.h"
#include "rpc/service.h"

namespace halvorn::rpc {

// The generated service, one override per method. The framework decodes each request (an
// undecodable one is answered INTERNAL before anything here runs); each override passes the call
// through the interceptor (if any) with the full method name, and on to `impl`.
class ServiceDispatch final : public pb::WindowsPrivilegedHelperService::Service {
 public:
  ServiceDispatch(WindowsPrivilegedHelperServiceServer* impl, UnaryInterceptor interceptor);

#define HALVORN_OVERRIDE(M)                                                                 \
  grpc::Status M(grpc::ServerContext* sc, const pb::M##Request* req, pb::M##Response* resp) \
      override;
  HALVORN_WINDOWS_METHODS(HALVORN_OVERRIDE)
#undef HALVORN_OVERRIDE

 private:
  template <class Req, class Resp>
  grpc::Status Call(grpc::ServerContext* sc, const std::string& full_method,
                    grpc::Status (WindowsPrivilegedHelperServiceServer::*op)(CallContext&,
                                                                             const Req&, Resp*),
                    const Req& req, Resp* resp);

  WindowsPrivilegedHelperServiceServer* impl_;
  UnaryInterceptor interceptor_;
};

}  // namespace halvorn::rpc
