#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "rpc/call_context.h"

namespace halvorn::rpc {

// Decides when a call's operation may start. Asked on gRPC's own threads, so nothing here may
// block: a call waiting for its turn holds no thread at all.
class CallAdmission {
 public:
  using Ticket = uint64_t;
  virtual ~CallAdmission() = default;

  // Either answers the call now (the status returned), or returns nothing and calls `start`
  // exactly once, at once or when a place frees, unless Withdraw(`*ticket`) comes first.
  virtual std::optional<grpc::Status> Enter(CallContext& ctx, std::function<void()> start,
                                            Ticket* ticket) = 0;
  // The caller gave up: true when the call left the line before it started (it never will).
  virtual bool Withdraw(const CallContext& ctx, Ticket ticket) = 0;
  // A started call's operation has ended: its place goes to the next call.
  virtual void Done(const CallContext& ctx) = 0;
};

}  // namespace halvorn::rpc
