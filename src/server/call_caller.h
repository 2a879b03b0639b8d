#pragma once

#include <string>

#include "rpc/call_context.h"

namespace halvorn::server {

// The caller of the call as the call log and the audit trail name it: "alice(1000) pid=4242", or
// "unknown" for a call the gate has not admitted (a test calling in-process).
std::string CallerText(const rpc::CallContext& ctx);

}  // namespace halvorn::server
