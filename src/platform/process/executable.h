#pragma once

#include <string>

#include "common/error.h"

namespace halvorn::platform {

// The absolute path of the running program file.
Result<std::string> ExecutablePath();

}  // namespace halvorn::platform
