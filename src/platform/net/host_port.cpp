/*
 * Checks address text by its characters alone, resolving no names: one function splits off and
 * range-checks the port, the other tests a host for loopback.
 */
#include "platform/net/host_port.h"

namespace halvorn::platform {

Result<HostPort> SplitHostPort(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Error("missing port in address");
  const std::string digits = addr.substr(colon + 1);
  // Five digits at most keep std::stoi from overflowing and throwing: it sees 99999 at worst,
  // refused below.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return Error("invalid port");
  }
  const int port = std::stoi(digits);
  if (port > 65535) return Error("invalid port");
  return HostPort{addr.substr(0, colon), static_cast<uint16_t>(port)};
}

bool IsLoopbackIPv4(const std::string& host) {
  int parts[4];
  size_t i = 0;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (i >= host.size() || host[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    int v = 0;
    // A fourth digit stays unread, so "1270.0.0.1" fails the next dot check.
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) {
      v = v * 10 + (host[i] - '0');
      ++i;
    }
    if (i == start || v > 255) return false;
    parts[k] = v;
  }
  return i == host.size() && parts[0] == 127;
}

}  // namespace halvorn::platform
