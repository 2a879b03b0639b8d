#include "server/call_caller.h"

#include "platform/caller.h"

namespace halvorn::server {

std::string callerText(const rpc::CallContext& ctx) {
  if (ctx.server_context() == nullptr) return "unknown";
  const auto caller = platform::CallerOf(ctx.server_context()->peer());
  return caller ? caller->Text() : "unknown";
}

}  // namespace halvorn::server
