/*
 * Compares a SID with the built-in machine accounts first, then with a fixed installer SID and the
 * process's own user.
 */
#include "platform/win32/machine_sids_win32.h"

#include <sddl.h>

#include "platform/net/caller_win32.h"

namespace halvorn::platform::win32 {
namespace {

constexpr wchar_t kTrustedInstaller[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

}  // namespace

bool IsMachineAccount(PSID sid) {
  if (::IsWellKnownSid(sid, WinLocalSystemSid) ||
      ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
    return true;
  PSID installer = nullptr;
  if (::ConvertStringSidToSidW(kTrustedInstaller, &installer)) {
    const bool same = ::EqualSid(installer, sid) != FALSE;
    ::LocalFree(installer);
    if (same) return true;
  }
  auto own = OwnUserSid();
  // An unreadable own SID comes back empty and matches nothing; EqualSid needs a valid SID.
  return !own.empty() && ::EqualSid(own.data(), sid) != FALSE;
}

}  // namespace halvorn::platform::win32
