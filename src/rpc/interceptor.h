#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <string>
#include <vector>

#include "rpc/call_context.h"

namespace halvorn::rpc {

class WindowsPrivilegedHelperServiceServer;

struct UnaryServerInfo {
  WindowsPrivilegedHelperServiceServer* server;
  const std::string& full_method;
};

using Message = google::protobuf::Message;

// The rest of the chain (or the method itself): fills `resp` on success.
using UnaryHandler = std::function<grpc::Status(CallContext&, const Message& req, Message* resp)>;

using UnaryInterceptor =
    std::function<grpc::Status(CallContext& ctx, const Message& req, const UnaryServerInfo& info,
                               const UnaryHandler& next, Message* resp)>;

// One interceptor made of several; the first is the outermost.
UnaryInterceptor ChainUnaryInterceptors(std::vector<UnaryInterceptor> chain);

}  // namespace halvorn::rpc
