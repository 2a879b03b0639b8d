#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace halvorn::handler {

// msiexec's verbose logs go to the helper's log folder, which is its alone (SYSTEM and
// administrators): a verbose log records every property of the run, the Nessus agent key among
// them.
inline constexpr size_t kInstallerLogsKept = 20;

// "msiexec-<method>-<UTC time>.log", the time as 20261218T033012.345Z.
std::string installerLogName(std::string_view method, std::chrono::system_clock::time_point at);

// The Windows path of the verbose log for a new msiexec run of `method`. Makes the folder when
// missing, and deletes the oldest installer logs in it so that with this one no more than
// kInstallerLogsKept remain; files of other names are left alone. No two calls answer the same
// path.
Result<std::string> newInstallerLog(std::string_view method);

}  // namespace halvorn::handler
