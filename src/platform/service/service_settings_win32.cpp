/*
 * Applies a service's privileges, SID type and failure handling through the Windows service
 * manager, one configuration level at a time. The first real error ends the run, and levels set
 * before it stay changed. A level the manager does not know goes into the caller's list and counts
 * as success.
 */
#include <windows.h>

#include "platform/service/sc_handle_win32.h"
#include "platform/service/service_settings.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {
namespace {

using win32::ScHandle;
using win32::Widen;

// Wine's service manager answers the levels it lacks with ERROR_INVALID_LEVEL, or fails without
// a code.
bool Unknown(DWORD code) {
  return code == ERROR_INVALID_LEVEL || code == ERROR_CALL_NOT_IMPLEMENTED || code == 0;
}

}  // namespace

MaybeError ApplyServiceSettings(const std::string& name, const ServiceSettings& s,
                                std::vector<std::string>* unsupported) {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (scm.get() == nullptr) return win32::LastError("connect to SCM");
  // SERVICE_START: failure actions that restart the service need it.
  ScHandle svc(
      ::OpenServiceW(scm.get(), Widen(name).c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START));
  if (svc.get() == nullptr) return win32::LastError("open service");

  // `unsupported` must not be null: an unknown level is appended to it without a check.
  const auto set = [&](const char* what, DWORD level, void* info) -> MaybeError {
    if (::ChangeServiceConfig2W(svc.get(), level, info)) return std::nullopt;
    const DWORD code = ::GetLastError();
    if (Unknown(code)) {
      unsupported->push_back(what);
      return std::nullopt;
    }
    return win32::WinError(std::string("set ") + what, code);
  };

  std::wstring privileges;  // a list of strings, each ended by a NUL, and one more NUL
  // Names A and B become A NUL B NUL NUL.
  for (const auto& p : s.required_privileges) privileges += Widen(p) + L'\0';
  privileges += L'\0';
  SERVICE_REQUIRED_PRIVILEGES_INFOW required{privileges.data()};
  if (auto err = set("required privileges", SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &required)) {
    return err;
  }

  // Written in both cases, so turning `own_sid` off also clears a SID type set earlier.
  SERVICE_SID_INFO sid{s.own_sid ? DWORD{SERVICE_SID_TYPE_UNRESTRICTED}
                                 : DWORD{SERVICE_SID_TYPE_NONE}};
  if (auto err = set("service SID", SERVICE_CONFIG_SERVICE_SID_INFO, &sid)) return err;

  std::vector<SC_ACTION> actions;
  // Windows reads each delay in milliseconds and the reset period below in seconds; the counts are
  // passed on unconverted.
  for (const auto& delay : s.restart_after) {
    actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(delay.count())});
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = static_cast<DWORD>(s.reset_after.count());
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  if (auto err = set("failure actions", SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) return err;

  // With TRUE the actions also run when the service stops reporting an error code, not only when
  // its process dies.
  SERVICE_FAILURE_ACTIONS_FLAG flag{s.restart_on_error_exit ? TRUE : FALSE};
  return set("failure actions flag", SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
}

}  // namespace halvorn::platform
