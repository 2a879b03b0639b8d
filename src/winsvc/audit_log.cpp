/*
 * Registers and removes the audit log; both directions use the same log and source names, so
 * removal matches what installation registered.
 */
#include "winsvc/audit_log.h"

#include "platform/service/event_log.h"

namespace halvorn::winsvc {
namespace {
// Information and warning events.
constexpr uint32_t kAuditTypes = 6;
}  // namespace

MaybeError InstallAuditLog(const std::string& exe) {
  return platform::InstallEventLog(
      {platform::kAuditLog, platform::kAuditLogSddl, platform::kAuditSource, exe, kAuditTypes});
}

MaybeError RemoveAuditLog() {
  return platform::RemoveEventLog(platform::kAuditLog, platform::kAuditSource);
}

}  // namespace halvorn::winsvc
