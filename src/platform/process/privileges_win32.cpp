/*
 * Reads the token's privilege list, picks out the entries not named in `keep`, and removes them
 * with one call at the end. A failed name lookup therefore returns before the token has been
 * changed.
 */
#include <windows.h>

#include <algorithm>

#include "platform/process/privileges.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {

MaybeError RemovePrivilegesExcept(const std::vector<std::string>& keep) {
  win32::UniqueHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES,
                          token.out())) {
    return win32::LastError("open process token");
  }
  // The first call passes no buffer and only obtains the needed size.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenPrivileges, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenPrivileges, buf.data(), size, &size)) {
    return win32::LastError("read token privileges");
  }
  auto* privs = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
  DWORD removed = 0;
  for (DWORD i = 0; i < privs->PrivilegeCount; ++i) {
    LUID_AND_ATTRIBUTES& p = privs->Privileges[i];
    wchar_t name[128];
    DWORD length = sizeof name / sizeof name[0];
    if (!::LookupPrivilegeNameW(nullptr, &p.Luid, name, &length)) {
      return win32::LastError("name of a token privilege");
    }
    const bool kept = std::find(keep.begin(), keep.end(), win32::Narrow(name)) != keep.end();
    if (kept) continue;
    p.Attributes = SE_PRIVILEGE_REMOVED;
    // Compacts the list in place; `removed` never passes `i`, so no unread entry is overwritten.
    // If entries 1 and 3 must go, they land in slots 0 and 1 and the count becomes 2.
    privs->Privileges[removed++] = p;
  }
  privs->PrivilegeCount = removed;
  if (removed == 0) return std::nullopt;
  // This call can return TRUE without having adjusted every privilege, so the last error is
  // checked on success too.
  if (!::AdjustTokenPrivileges(token.get(), FALSE, privs, 0, nullptr, nullptr) ||
      ::GetLastError() != ERROR_SUCCESS) {
    return win32::LastError("remove token privileges");
  }
  return std::nullopt;
}

}  // namespace halvorn::platform
