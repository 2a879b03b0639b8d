#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace halvorn::platform {

struct HostPort {
  std::string host;
  uint16_t port;
};

// Splits "host:port" at the last colon; the port must be a decimal number up to 65535.
Result<HostPort> SplitHostPort(const std::string& addr);

// Whether `host` is an IPv4 address in 127.0.0.0/8 written as four decimal numbers.
bool IsLoopbackIPv4(const std::string& host);

}  // namespace halvorn::platform
