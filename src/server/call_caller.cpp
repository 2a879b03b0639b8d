/*
 * Names a call's caller for records, with a fixed word when there is none.
 */
#include "server/call_caller.h"

namespace halvorn::server {

std::string CallerText(const rpc::CallContext& ctx) {
  const Caller* caller = ctx.caller();
  return caller != nullptr ? caller->Text() : "unknown";
}

}  // namespace halvorn::server
