#pragma once

// Shared by the Linux-side tests of the operation and service backend under Wine: Windows paths
// of Linux files, the recording fake tools (fake_tool.exe of the Windows build, copied under the
// tools' names) and halvorn-pm.exe started in the Windows build's Wine prefix.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/pm/windows/v1/windows.grpc.pb.h"
#include "support/temp_dir.h"
#include "system_fakes.h"
#include "wine_process.h"

namespace halvorn::testing {

namespace pb = ::halvorn::pm::windows::v1;
using Stub = pb::WindowsPrivilegedHelperService::Stub;

// "Z:\tmp\…" for the Linux path "/tmp/…".
std::string WinPath(const std::string& linux_path);
// The Linux folder of the prefix's drive C:.
std::string DriveC();
std::string HelperExe();

// One recorded run of a fake tool.
struct FakeCall {
  std::string tool;                                       // "netsh", "msiexec", …
  std::string raw;                                        // GetCommandLineW
  std::vector<std::string> args;                          // CommandLineToArgvW, after argv[0]
  std::map<std::string, std::optional<std::string>> env;  // the variables asked for
};

class WineFakes {
 public:
  // Puts fake_tool.exe as each of `tools` (file names with .exe) into the prefix's system
  // folder, where the helper runs them from, and into a fresh folder of their records; the copies
  // there may go first on PATH to show that the helper never runs them.
  explicit WineFakes(const std::vector<std::string>& tools);
  const std::string& dir() const { return dir_.path(); }
  std::string win_dir() const { return WinPath(dir_.path()); }
  // WINEDLLOVERRIDES for the helper, so that Wine runs the fakes and not its own tools.
  std::string DllOverrides() const { return system_.DllOverrides(); }
  // What `tool` (without .exe) prints and its exit code on each later run.
  void Set(const std::string& tool, const std::string& out, uint32_t exit_code = 0) const;
  void Reset(const std::string& tool) const;
  // Runs recorded since the last Clear(), in order.
  std::vector<FakeCall> Calls() const;
  void Clear() const;

 private:
  TempDir dir_;
  SystemFolderFakes system_;
};

// halvorn-pm.exe running interactively under Wine on a free TCP port.
class WineHelper {
 public:
  // `env` is added to the helper's environment (WINEPATH puts folders in front of PATH).
  explicit WineHelper(const std::map<std::string, std::string>& env);
  ~WineHelper();  // Ctrl+C, then waits for the graceful stop
  // Empty once the helper listens; else what went wrong.
  const std::string& error() const { return error_; }
  std::unique_ptr<Stub> NewStub() const;
  std::string Stderr() const { return proc_->Stderr(); }

 private:
  int port_;
  std::unique_ptr<WineProcess> proc_;
  std::string error_;
};

// Machine policy that lets unsigned packages install (on) or removes that value again (off):
// tests about installer arguments use unsigned packages built here.
void SetAllowUnsignedInstallers(bool on);

// A client context with a deadline.
std::unique_ptr<grpc::ClientContext> Ctx(int seconds = 120);

}  // namespace halvorn::testing
