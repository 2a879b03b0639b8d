/*
 * Tells whether systemd started this process, judged by parent pid 1 and INVOCATION_ID.
 */
#include <unistd.h>

#include <cstdlib>

#include "platform/service_mode.h"

namespace halvorn::platform {

Result<bool> StartedByServiceManager() {
  const char* id = std::getenv("INVOCATION_ID");
  return ::getppid() == 1 && id != nullptr && *id != '\0';
}

}  // namespace halvorn::platform
