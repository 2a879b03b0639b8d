/*
 * Leaves the process as it is and reports no refused step.
 */
#include "platform/process/mitigations.h"

namespace halvorn::platform {

std::vector<std::string> HardenProcess(bool) {
  return {};
}

}  // namespace halvorn::platform
