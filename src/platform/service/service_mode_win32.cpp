#include <windows.h>
// after windows.h, which it needs
#include <tlhelp32.h>

#include "platform/service/service_mode.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {
namespace {

constexpr wchar_t kServicesExe[] = L"services.exe";

// Wine puts every process, its service manager and services included, in session 1; its ntdll
// is the one that exports wine_get_version.
bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

// The service control manager (services.exe) starts services in session 0; a console user's
// process runs in a session of its own.
Result<bool> StartedByServiceManager() {
  win32::UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return win32::LastError("read process list");
  const DWORD self = ::GetCurrentProcessId();

  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD parent = 0;
  bool found = false;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more;
       more = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == self) {
      parent = e.th32ParentProcessID;
      found = true;
      break;
    }
  }
  if (!found) return win32::WinError("read process list", ERROR_NOT_FOUND);

  bool parent_is_scm = false;
  e = PROCESSENTRY32W{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more;
       more = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == parent) {
      parent_is_scm = ::CompareStringOrdinal(e.szExeFile, -1, kServicesExe, -1, TRUE) == CSTR_EQUAL;
      break;
    }
  }
  if (!parent_is_scm) return false;

  DWORD session = 0;
  if (!::ProcessIdToSessionId(self, &session)) return win32::LastError("read session id");
  return session == 0 || UnderWine();
}

}  // namespace halvorn::platform
