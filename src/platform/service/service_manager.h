#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

// Registering and removing a service with the service manager; running one: service_control.h.
namespace halvorn::platform {

inline constexpr uint32_t kServiceWin32OwnProcess = 16;
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceErrorNormal = 1;

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
  // Absolute path of the program; the platform quotes it by its own command-line rules. The
  // service is registered without arguments, as Local System, with no recovery actions.
  std::string binary_path;
  uint32_t service_type = kServiceWin32OwnProcess;
  uint32_t start_type = kServiceAutoStart;
  uint32_t error_control = kServiceErrorNormal;
};

// An open service; the handle is closed on destruction.
class InstalledService {
 public:
  virtual ~InstalledService() = default;
  // Marks the service for deletion; a running service stays until it stops.
  virtual MaybeError MarkForDeletion() = 0;
};

// A connection to the service manager with full access; closed on destruction.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Registers the service with its description; when any part fails nothing stays registered.
  // Fails when the service exists already.
  virtual Result<std::unique_ptr<InstalledService>> CreateService(const ServiceConfig& config) = 0;
  virtual Result<std::unique_ptr<InstalledService>> OpenService(const std::string& name) = 0;
};

// Fails with the system's access-denied error for a user without administrator rights.
Result<std::unique_ptr<ServiceManager>> ConnectServiceManager();

}  // namespace halvorn::platform
