#include <unistd.h>

#include <cstdlib>

#include "platform/service/service_mode.h"

namespace halvorn::platform {

// systemd starts services as children of PID 1 and gives each run an INVOCATION_ID; a shell that
// merely inherited the variable is not PID 1.
Result<bool> StartedByServiceManager() {
  const char* id = std::getenv("INVOCATION_ID");
  return ::getppid() == 1 && id != nullptr && *id != '\0';
}

}  // namespace halvorn::platform
