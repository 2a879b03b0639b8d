#include "endpoint.h"

namespace halvorn::pmctl {

grpc::ChannelArguments BaseChannelArgs() {
  grpc::ChannelArguments args;
  // The helper is local: a proxy named in the environment (http_proxy, grpc_proxy) must not see
  // its calls, which may carry secrets.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return args;
}

}  // namespace halvorn::pmctl
