#pragma once

#include <string>

#include "common/worker_pool.h"
#include "halvorn/pm/windows/v1/windows.grpc.pb.h"
#include "rpc/admission.h"
#include "rpc/interceptor.h"
#include "rpc/service.h"

namespace halvorn::rpc {

// The generated service with every method served through gRPC's callback API. Each request is
// decoded here, as the framework would (an undecodable one is answered INTERNAL before anything
// else runs); `admission` then decides on gRPC's thread when the call may start, and its
// operation runs on `workers`, through the interceptor (if any) with the full method name, and
// on to `impl`. A call that waits for its turn costs no thread, so no crowd of calls can exhaust
// the threads another caller needs.
class ServiceDispatch final : public pb::WindowsPrivilegedHelperService::Service {
 public:
  ServiceDispatch(WindowsPrivilegedHelperServiceServer* impl, UnaryInterceptor interceptor,
                  CallAdmission* admission, WorkerPool* workers);

 private:
  template <class Req, class Resp>
  void Serve(const char* method,
             grpc::Status (WindowsPrivilegedHelperServiceServer::*op)(CallContext&, const Req&,
                                                                      Resp*));

  WindowsPrivilegedHelperServiceServer* impl_;
  UnaryInterceptor interceptor_;
  CallAdmission* admission_;
  WorkerPool* workers_;
};

}  // namespace halvorn::rpc
