#pragma once

// The helper takes the Windows tools from the system folder only (never from PATH), so the
// Linux-side Wine tests put their recording fakes there: fake_tool.exe of the Windows build in
// place of Wine's own tools in the prefix's drive_c/windows/system32 (powershell.exe in
// WindowsPowerShell/v1.0 below it), Wine's files kept aside and put back at the end.
#include <string>
#include <vector>

namespace halvorn::testing {

class SystemFolderFakes {
 public:
  // `tools` are file names with .exe ("netsh.exe", "powershell.exe", …).
  explicit SystemFolderFakes(const std::vector<std::string>& tools);
  ~SystemFolderFakes();  // Wine's own files back in place
  SystemFolderFakes(const SystemFolderFakes&) = delete;
  SystemFolderFakes& operator=(const SystemFolderFakes&) = delete;

  // Wine runs its built-in version of a system tool even over a real program of that name, unless
  // told otherwise: the WINEDLLOVERRIDES value that makes it run the fakes ("mscoree,mshtml=" as
  // the tests always have, then "netsh.exe,…=n").
  std::string DllOverrides() const;
  // The Windows path the helper runs `tool` from ("C:\windows\system32\netsh.exe").
  static std::string WinPathOf(const std::string& tool);

 private:
  std::vector<std::string> tools_;
};

}  // namespace halvorn::testing
