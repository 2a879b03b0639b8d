#pragma once

#include <string>

#include "common/error.h"

namespace halvorn::winsvc {

// Refuses to register a program file that ordinary users can change (platform
// OrdinaryUsersCanChange): the service would run their code as Local System at its next start.
// "install: <path> can be changed by ordinary users".
MaybeError checkInstallLocation(const std::string& exe);

}  // namespace halvorn::winsvc
