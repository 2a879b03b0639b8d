#pragma once

#include <string>

#include "common/error.h"

namespace halvorn::winsvc {

// The absolute, cleaned path of the running program file.
Result<std::string> resolveExePath();

}  // namespace halvorn::winsvc
