/*
 * Reads the running process's own SID and privilege and renders them as the SDDL string for the
 * helper's pipe; a failure at either step returns an error instead of a list.
 */
#include "platform/net/pipe_access_win32.h"

#include <sddl.h>

#include "platform/net/caller_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform::win32 {

std::wstring PipeSddl(const std::wstring& user_sid, bool privileged) {
  std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
  if (!privileged) sddl += L"(A;;GA;;;" + user_sid + L")";
  return sddl;
}

Result<std::wstring> OwnPipeSddl() {
  auto user = OwnUserSid();
  if (user.empty()) return LastError("read own token");
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user.data(), &text)) return LastError("read own token");
  // Copied so that the system's buffer can be freed before the return below.
  const std::wstring sid(text);
  ::LocalFree(text);
  const auto self = ProcessCaller(::GetCurrentProcessId());
  if (!self) return Error("read own token: the helper's own account cannot be read");
  return PipeSddl(sid, self->privileged);
}

}  // namespace halvorn::platform::win32
