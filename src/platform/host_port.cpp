/*
 * Splits an address at its last colon into host text and a range-checked port.
 */
#include "platform/host_port.h"

namespace halvorn::platform {

Result<HostPort> SplitHostPort(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Error("missing port in address");
  const std::string digits = addr.substr(colon + 1);
  // At most five digits keeps std::stoi from overflowing; 99999 still parses and is refused below.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return Error("invalid port");
  }
  const int port = std::stoi(digits);
  if (port > 65535) return Error("invalid port");
  return HostPort{addr.substr(0, colon), static_cast<uint16_t>(port)};
}

}  // namespace halvorn::platform
