#pragma once

#include <grpcpp/server_context.h>

#include <memory>
#include <optional>

#include "common/caller.h"
#include "common/context.h"
#include "common/installer_policy.h"

namespace halvorn::rpc {

// The context of one call: ends when the client cancels, the deadline passes or the connection
// drops (polled: a running operation looks when it can stop).
class CallContext final : public Context {
 public:
  explicit CallContext(grpc::ServerContextBase* sc) : sc_(sc) {}

  bool Done() const override { return Err().has_value(); }
  MaybeError Err() const override;
  bool WaitFor(std::chrono::milliseconds timeout) const override;

  grpc::ServerContextBase* server_context() const { return sc_; }
  // The peer the call came from as gRPC names it (the key under which the listeners know its
  // caller); empty for a call made in-process.
  std::string peer() const { return sc_ != nullptr ? sc_->peer() : std::string(); }

  // The caller of the call, as the gate learned it from the listener that accepted the
  // connection; null until then (and for a call made in-process without one). Files a caller
  // names are opened as this caller, never with the service's own rights.
  const Caller* caller() const { return caller_ ? &*caller_ : nullptr; }
  void set_caller(Caller c) { caller_ = std::move(c); }

  // The installer policy of the machine policy snapshot this call was admitted under; the safe
  // default (signatures required) until the policy step sets it.
  const InstallerPolicy& installer_policy() const { return *installer_policy_; }
  void set_installer_policy(std::shared_ptr<const InstallerPolicy> p) {
    if (p) installer_policy_ = std::move(p);
  }

 private:
  grpc::ServerContextBase* sc_;
  std::optional<Caller> caller_;
  std::shared_ptr<const InstallerPolicy> installer_policy_ = DefaultPolicy();
  static std::shared_ptr<const InstallerPolicy> DefaultPolicy();
};

}  // namespace halvorn::rpc
