#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

// Settings of a registered service beyond its registration (service_manager.h): what its process
// may do, and what the service manager does when it fails.
namespace halvorn::platform {

struct ServiceSettings {
  // The only privileges the service's token gets (Windows: the required-privileges list).
  std::vector<std::string> required_privileges;
  // A service SID of its own in the token, usable in access lists (Windows: unrestricted SID type).
  bool own_sid = false;
  // One restart per failure, after these delays; the last one repeats.
  std::vector<std::chrono::milliseconds> restart_after;
  // The failure count starts again after this long without a failure.
  std::chrono::seconds reset_after{0};
  // Also restart after an exit with a service-specific error, not only after a crash.
  bool restart_on_error_exit = false;
};

// Applies `settings` to the registered service `name`. A setting the system does not know
// (Windows: the service manager answers the level as unknown or not implemented, as Wine's does)
// is skipped and its name added to `unsupported`; any other failure is an error.
// POSIX: nothing is written and nothing reported: the systemd stand-in's unit stays as
// service_manager_posix writes it (these settings are the Windows service manager's).
MaybeError ApplyServiceSettings(const std::string& name, const ServiceSettings& settings,
                                std::vector<std::string>* unsupported);

}  // namespace halvorn::platform
