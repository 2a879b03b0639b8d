#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/service/service_queue.h"

namespace halvorn::platform {

// Service states, accepted controls and control codes, with the service manager's numbers.
inline constexpr uint32_t kStateStopped = 1;
inline constexpr uint32_t kStateStartPending = 2;
inline constexpr uint32_t kStateStopPending = 3;
inline constexpr uint32_t kStateRunning = 4;

inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;
inline constexpr uint32_t kAcceptPreshutdown = 0x100;

inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlPreshutdown = 15;

// Reported as the Win32 exit code when the service-specific code carries the failure.
inline constexpr uint32_t kErrorServiceSpecificError = 1066;

// One status record as the service manager receives it (SERVICE_STATUS without the type).
struct ServiceStatus {
  uint32_t state = 0;
  uint32_t accepts = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  uint32_t process_id = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;

  bool operator==(const ServiceStatus&) const = default;
};

// One control request from the service manager (the arguments of a HandlerEx call) together
// with the status record last reported.
struct ChangeRequest {
  uint32_t cmd = 0;
  uint32_t event_type = 0;
  uintptr_t event_data = 0;
  ServiceStatus current_status;
  uintptr_t context = 0;
};

// Requests are queued by the dispatcher; status records are handed over one at a time
// (capacity 0), so the sender waits until the dispatcher took each.
using ChangeRequests = Queue<ChangeRequest>;
using StatusRecords = Queue<ServiceStatus>;

struct ServiceExit {
  bool service_specific = false;
  uint32_t code = 0;
};

// The stopped record the dispatcher reports once Execute returned `exit`.
inline ServiceStatus StoppedStatus(ServiceExit exit) {
  ServiceStatus s;
  s.state = kStateStopped;
  if (exit.service_specific) {
    s.win32_exit_code = kErrorServiceSpecificError;
    s.service_specific_exit_code = exit.code;
  } else {
    s.win32_exit_code = exit.code;
  }
  return s;
}

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs on a task of the dispatcher's; returns once the service should be reported stopped.
  virtual ServiceExit Execute(const std::vector<std::string>& args, ChangeRequests& requests,
                              StatusRecords& statuses) = 0;
};

// Connects this process to the service manager as service `name`, runs `handler` and forwards its
// status records until it returns, then reports the state stopped. Returns once the service has
// stopped, or at once with an error when the process cannot connect to the service manager.
MaybeError RunServiceDispatcher(const std::string& name, ServiceHandler& handler);

}  // namespace halvorn::platform
