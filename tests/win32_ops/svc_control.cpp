// Sends one control code to a service, as an administrator's tool would:
//   svc_control.exe NAME CODE
// Prints "sent=<0|1> error=<GetLastError> state=<state the service reported>".
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: svc_control NAME CODE\n");
    return 2;
  }
  const DWORD code = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = scm == nullptr ? nullptr
                               : ::OpenServiceW(scm, argv[1],
                                                SERVICE_USER_DEFINED_CONTROL | SERVICE_INTERROGATE |
                                                    SERVICE_QUERY_STATUS | SERVICE_STOP);
  if (s == nullptr) {
    std::printf("sent=0 error=%lu state=0\n", ::GetLastError());
    return 1;
  }
  SERVICE_STATUS st{};
  const BOOL sent = ::ControlService(s, code, &st);
  const DWORD err = sent ? 0 : ::GetLastError();
  std::printf("sent=%d error=%lu state=%lu\n", sent ? 1 : 0, err, st.dwCurrentState);
  ::CloseServiceHandle(s);
  ::CloseServiceHandle(scm);
  return 0;
}
