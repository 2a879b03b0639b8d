#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

#include "rpc/call_context.h"
#include "rpc/service.h"

namespace halvorn::testing {

// Calls `method` of `service` with a request written in protobuf text format (a request that does
// not parse, or an unknown method, fails the test), so that a table row is one line.
grpc::Status CallText(rpc::WindowsPrivilegedHelperServiceServer& service, rpc::CallContext& ctx,
                      std::string_view method, const std::string& request);

}  // namespace halvorn::testing
