#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

#include "halvorn/pm/windows/v1/windows.pb.h"
#include "rpc/call_context.h"
#include "rpc/methods.h"

namespace halvorn::rpc {

namespace pb = ::halvorn::pm::windows::v1;

// The server interface: one operation per method. An operation answers OK with `resp` filled, or
// an error status (and `resp` is then discarded).
class WindowsPrivilegedHelperServiceServer {
 public:
  virtual ~WindowsPrivilegedHelperServiceServer() = default;
#define HALVORN_DECLARE(M) \
  virtual grpc::Status M(CallContext& ctx, const pb::M##Request& req, pb::M##Response* resp) = 0;
  HALVORN_WINDOWS_METHODS(HALVORN_DECLARE)
#undef HALVORN_DECLARE

  // Whether `method`'s operation may wait on anything (a tool, a file, the network). Those run on
  // the server's workers; the others are answered on the thread that received the call.
  virtual bool MayBlock(std::string_view /*method*/) const {
    return true;
  }
};

// Answers every method with UNIMPLEMENTED "method NAME not implemented".
class UnimplementedWindowsPrivilegedHelperServiceServer
    : public WindowsPrivilegedHelperServiceServer {
 public:
#define HALVORN_DEFAULT(M)                                                                 \
  grpc::Status M(CallContext&, const pb::M##Request&, pb::M##Response*) override {         \
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " #M " not implemented"); \
  }
  HALVORN_WINDOWS_METHODS(HALVORN_DEFAULT)
#undef HALVORN_DEFAULT
};

// "halvorn.pm.windows.v1.WindowsPrivilegedHelperService", from the service descriptor.
const std::string& ServiceFullName();
// "/" + service full name + "/" + method, for a method the descriptor declares.
std::string FullMethodName(std::string_view method);

}  // namespace halvorn::rpc
