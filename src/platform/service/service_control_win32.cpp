// The service dispatcher: StartServiceCtrlDispatcher calls ServiceMain on a thread of its own,
// which runs the handler's Execute; control requests arrive on the dispatcher's thread and are
// queued for Execute; status records go to SetServiceStatus as Execute hands them over.
#include <windows.h>

#include <mutex>
#include <thread>

#include "platform/service/service_control.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {
namespace {

struct Dispatch {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  MaybeError err;

  std::mutex mu;
  ServiceStatus current;               // the record last reported
  ChangeRequests* requests = nullptr;  // while Execute runs
};

// ServiceMain has no context argument; one dispatcher runs at a time.
Dispatch* g_dispatch = nullptr;

DWORD WINAPI OnControl(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
  auto& d = *static_cast<Dispatch*>(context);
  ChangeRequest r;
  r.cmd = control;
  r.event_type = event_type;
  r.event_data = reinterpret_cast<uintptr_t>(event_data);
  r.context = reinterpret_cast<uintptr_t>(context);
  std::lock_guard<std::mutex> lock(d.mu);
  r.current_status = d.current;
  // Dropped once Execute has returned; never blocks the dispatcher's thread.
  if (d.requests != nullptr) d.requests->TrySend(r);
  return NO_ERROR;
}

void Report(Dispatch& d, const ServiceStatus& s) {
  SERVICE_STATUS ss{};
  ss.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  ss.dwCurrentState = s.state;
  ss.dwControlsAccepted = s.accepts;
  ss.dwWin32ExitCode = s.win32_exit_code;
  ss.dwServiceSpecificExitCode = s.service_specific_exit_code;
  ss.dwCheckPoint = s.check_point;
  ss.dwWaitHint = s.wait_hint;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.current = s;
  }
  ::SetServiceStatus(d.status_handle, &ss);
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  Dispatch& d = *g_dispatch;
  d.status_handle = ::RegisterServiceCtrlHandlerExW(d.name.c_str(), OnControl, &d);
  if (d.status_handle == nullptr) {
    d.err = win32::LastError("register service control handler");
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(win32::Narrow(argv[i]));

  ChangeRequests requests(16);
  StatusRecords statuses(0);
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.requests = &requests;
  }
  std::thread reporter([&] {
    while (auto s = statuses.Receive()) Report(d, *s);
  });
  const ServiceExit exit = d.handler->Execute(args, requests, statuses);
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.requests = nullptr;
  }
  requests.Close();
  statuses.Close();
  reporter.join();
  Report(d, StoppedStatus(exit));
}

}  // namespace

MaybeError RunServiceDispatcher(const std::string& name, ServiceHandler& handler) {
  Dispatch d;
  d.name = win32::Widen(name);
  d.handler = &handler;
  g_dispatch = &d;
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), ServiceMain}, {nullptr, nullptr}};
  const BOOL ok = ::StartServiceCtrlDispatcherW(table);
  const DWORD code = ::GetLastError();
  g_dispatch = nullptr;
  if (!ok) return Error::Wrap("connect to service manager", win32::WinError("", code));
  return d.err;
}

}  // namespace halvorn::platform
