#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/service/service_control.h"

namespace halvorn::platform {

// The service manager's notification socket ($NOTIFY_SOCKET): one datagram of newline-separated
// NAME=VALUE assignments per notification. An address starting with '@' names an abstract socket.
class NotifySocket {
 public:
  // From $NOTIFY_SOCKET; when it is unset, notifications are dropped. Fails when the address is
  // malformed or nothing listens there.
  static Result<NotifySocket> FromEnvironment();
  // The same for a given address ("" drops notifications).
  static Result<NotifySocket> Connect(const std::string& address);

  bool Enabled() const { return !address_.empty(); }
  MaybeError Send(std::string_view state) const;

 private:
  explicit NotifySocket(std::string address) : address_(std::move(address)) {}
  std::string address_;
};

// The notification that reports `status`: READY=1 when running, STOPPING=1 when stopping, the
// exit code when stopped, STATUS= always.
std::string NotifyText(const ServiceStatus& status);

}  // namespace halvorn::platform
