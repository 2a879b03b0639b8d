#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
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

// A verbose log larger than this is deleted rather than masked.
inline constexpr size_t kInstallerLogMaskLimit = size_t{64} << 20;

// `log` (a verbose log's bytes) with every occurrence of each non-empty secret (UTF-8 text)
// replaced by rpc::kSecretMask, in the log's own encoding: UTF-16LE when the log starts with its
// byte-order mark (FF FE), and then only at character boundaries; the 8-bit form otherwise. Every
// other byte stays as it was.
std::string maskSecrets(std::string_view log, std::span<const std::string> secrets);

// Masks `secrets` in the verbose log at `log_path` (as newInstallerLog answered it) once msiexec
// has ended: read and replaced whole through the log folder's handle, never by the path, and
// never through a link. A log that cannot be masked (larger than kInstallerLogMaskLimit, a link,
// unreadable, or not replaced) is deleted instead, and the reason answered; a log msiexec never
// wrote is no error. Without secrets the log is left alone.
MaybeError maskInstallerLog(const std::string& log_path, std::span<const std::string> secrets);

// Where a warning about an installer log goes: the handler keeps no log of its own, so the
// program sets this once at start (none by default).
void setInstallerLogWarning(std::function<void(const Error&)> warn);
void warnInstallerLog(const Error& err);

}  // namespace halvorn::handler
