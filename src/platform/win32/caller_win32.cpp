// Caller identity on Windows is not learned yet: no connection is attributed.
#include "platform/caller.h"

namespace halvorn::platform {

std::optional<Caller> CallerOf(const std::string&) {
  return std::nullopt;
}

}  // namespace halvorn::platform
