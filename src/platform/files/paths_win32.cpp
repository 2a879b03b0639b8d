#include "platform/files/paths.h"

namespace halvorn::platform {

// On Windows every path is already where it lives.
std::string NativePath(std::string_view windows_path) {
  return std::string(windows_path);
}

std::string MachinePrefix() {
  return {};
}

}  // namespace halvorn::platform
