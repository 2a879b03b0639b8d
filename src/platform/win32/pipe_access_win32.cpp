/*
 * Builds a pipe's access list as SDDL text, for a given user or for the account this process runs
 * as.
 */
#include "platform/win32/pipe_access_win32.h"

#include <sddl.h>

#include <vector>

#include "platform/win32/caller_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform::win32 {

std::wstring PipeSddl(const std::wstring& user_sid, bool privileged) {
  std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
  // A privileged user gets no entry of their own, being covered by the SYSTEM or Administrators
  // entry above.
  if (!privileged) sddl += L"(A;;GA;;;" + user_sid + L")";
  return sddl;
}

Result<std::wstring> OwnPipeSddl() {
  HANDLE t = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &t)) {
    return LastError("read own token");
  }
  const UniqueHandle token(t);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The buffer holds TOKEN_USER and the SID it points to, so it must outlive the conversion to
  // text below.
  std::vector<BYTE> user(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
    return LastError("read own token");
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid,
                                &text)) {
    return LastError("read own token");
  }
  const std::wstring sid(text);
  ::LocalFree(text);
  const auto self = ProcessCaller(::GetCurrentProcessId());
  // Without this answer the privilege is unknown, so no access list is returned.
  if (!self) return Error("read own token: the helper's own account cannot be read");
  return PipeSddl(sid, self->privileged);
}

}  // namespace halvorn::platform::win32
