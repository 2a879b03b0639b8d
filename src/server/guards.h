#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "managedconfig/config.h"

namespace halvorn::server {

// What the machine policy may switch off for one method.
struct rpcGuard {
  std::string plugin;  // refused when non-empty and disabled by policy
  std::string flag;    // refused when non-empty and set by policy
};

// Full method name ("/<service>/<method>") → guard.
using GuardMap = std::unordered_map<std::string, rpcGuard>;

// The guard table of this service, keyed by names taken from the service descriptor.
GuardMap buildWindowsGuards();

// The process's table: built on first use (before the server serves its first call), read-only
// afterwards.
const GuardMap& rpcGuards();

// The policy decision for one call: OK when allowed, else PERMISSION_DENIED with the refusal text.
// The plugin rule comes before the flag rule.
grpc::Status checkGuard(const managedconfig::Config& cfg, const std::string& fullMethod);
// The same decision against another table.
grpc::Status checkGuard(const GuardMap& guards, const managedconfig::Config& cfg,
                        const std::string& fullMethod);

}  // namespace halvorn::server
