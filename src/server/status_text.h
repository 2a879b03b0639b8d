#pragma once

#include <grpcpp/support/status.h>

#include <string>

namespace halvorn::server {

// The text of a failed call as the call log shows it:
// "rpc error: code = PermissionDenied desc = <message>".
std::string StatusErrorText(const grpc::Status& s);

}  // namespace halvorn::server
