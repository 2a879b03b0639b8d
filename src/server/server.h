#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "platform/net/listener.h"
#include "rpc/interceptor.h"
#include "rpc/service.h"
#include "server/run.h"

namespace halvorn::server {

inline constexpr char kPipePath[] = "\\\\.\\pipe\\halvorn-pm";
inline constexpr char kTcpAddr[] = "127.0.0.1:50052";

using ListenerList = std::vector<std::shared_ptr<platform::Listener>>;

struct Listeners {
  ListenerList list;              // pipe, then TCP
  std::string addr;               // "<pipe>, <tcp>"
  std::function<void()> cleanup;  // closes both, ignoring results
};

// Opens the pipe, then the TCP port; on failure nothing stays open. `waiting` is called about once
// a second while the port is still held by an earlier run's connections.
Result<Listeners> NewListeners(const std::function<void()>& waiting = {});

// What the server serves: the implementation and the interceptor chain in front of it.
struct Service {
  std::shared_ptr<rpc::WindowsPrivilegedHelperServiceServer> impl;
  rpc::UnaryInterceptor interceptor;
};
// WindowsHandler behind debugInterceptor and managedConfigInterceptor.
Service DefaultService();

// Serves every listener until `ctx` ends, then stops gracefully: running calls finish without a
// time limit. Returns once every listener has stopped being served.
MaybeError Serve(std::shared_ptr<const Context> ctx, const Listeners& listeners,
                 Service service = DefaultService());

}  // namespace halvorn::server
