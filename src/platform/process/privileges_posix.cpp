/*
 * Reports success for any list and changes nothing.
 */
#include "platform/process/privileges.h"

namespace halvorn::platform {

MaybeError RemovePrivilegesExcept(const std::vector<std::string>&) {
  return std::nullopt;
}

}  // namespace halvorn::platform
