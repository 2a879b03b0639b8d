#pragma once

#include <cctype>
#include <cstring>
#include <string>

#include "common/error.h"

namespace halvorn::platform {

// "op: reason" with the system's reason text in lower case, the errno kept as the code.
inline Error SysError(const std::string& op, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(op.empty() ? reason : op + ": " + reason, err);
}

}  // namespace halvorn::platform
