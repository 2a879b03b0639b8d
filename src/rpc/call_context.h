#pragma once

#include <grpcpp/server_context.h>

#include "common/context.h"

namespace halvorn::rpc {

// The context of one call: ends when the client cancels, the deadline passes or the connection
// drops (the synchronous server only lets us poll for that).
class CallContext final : public Context {
 public:
  explicit CallContext(grpc::ServerContext* sc) : sc_(sc) {}

  bool Done() const override { return Err().has_value(); }
  MaybeError Err() const override;
  bool WaitFor(std::chrono::milliseconds timeout) const override;

  grpc::ServerContext* server_context() const { return sc_; }

 private:
  grpc::ServerContext* sc_;
};

}  // namespace halvorn::rpc
