#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace halvorn::testing {

// The Windows build folder: $HALVORN_WIN_BUILD (set by scripts/test-windows), else build-win of
// the source tree.
std::string WinBuildDir();

// A Windows program run as `wine PROGRAM ARGS...` in the Windows build's Wine prefix, with
// WINEDEBUG=-all, standard input the null device and both outputs captured to files.
class WineProcess {
 public:
  WineProcess(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {});
  ~WineProcess();  // kills the process if it still runs
  WineProcess(const WineProcess&) = delete;
  WineProcess& operator=(const WineProcess&) = delete;

  // The exit status, or -1 when the process has not ended within `timeout`.
  int Wait(std::chrono::seconds timeout);
  // Waits until standard error (or output) holds `needle`; false when the process ended or the
  // time ran out first. A first Wine start in a fresh prefix may take a while.
  bool WaitForStderr(const std::string& needle, std::chrono::seconds timeout);
  bool WaitForStdout(const std::string& needle, std::chrono::seconds timeout);
  void Signal(int sig);
  // The Linux process: `wine` execs the Windows program's loader, so it is the program's own.
  pid_t pid() const { return pid_; }

  std::string Stderr() const;
  std::string Stdout() const;

 private:
  bool WaitForText(const std::string& path, const std::string& needle,
                   std::chrono::seconds timeout);
  bool Reap(bool block);

  TempDir dir_;
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs `wine PROGRAM ARGS...` to its end; the exit status (-1 after two minutes).
int RunWine(const std::string& program, const std::vector<std::string>& args,
            std::string* output = nullptr);

}  // namespace halvorn::testing
