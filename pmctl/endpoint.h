#pragma once

#include <grpcpp/support/channel_arguments.h>

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace halvorn::pmctl {

// Where the helper is reached: the gRPC target, the channel's arguments, and what must stay
// alive while the channel is used.
struct Endpoint {
  std::string name;  // for messages: "127.0.0.1:50052", "\\.\pipe\halvorn-pm"
  std::string target;
  grpc::ChannelArguments args;
  std::shared_ptr<void> keep_alive;
  // Why the endpoint could not reach the helper, when it knows better than gRPC ("" otherwise).
  std::function<std::string()> failure = [] { return std::string(); };
  // Whom the endpoint found serving instead of the service, once it refused to go on ("" while
  // it has not): the whole message to show.
  std::function<std::string()> refusal = [] { return std::string(); };
};

// The helper's TCP endpoint at `addr` (host:port); on Windows through a relay of the client's own.
Result<Endpoint> TcpEndpoint(const std::string& addr);

// The helper's named pipe; on POSIX the stand-in socket $HALVORN_PREFIX/pipe/halvorn-pm.
Result<Endpoint> PipeEndpoint();

// The -pipe line of the usage text.
std::string PipeHelp();

// Channel arguments every endpoint starts from.
grpc::ChannelArguments BaseChannelArgs();

}  // namespace halvorn::pmctl
