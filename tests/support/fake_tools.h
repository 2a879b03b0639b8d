#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace halvorn::testing {

// Sets (or, with nullopt, removes) an environment variable of this process while alive.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Recording stand-ins for the tools the helper runs: small /bin/sh scripts generated into a
// temporary folder, each recording every call and then behaving as told.
//
//   FakeTools fakes;
//   fakes.Add("msiexec.exe", FakeTools::Behaviour().Out("done").Exit(3010));
//   fakes.AddAt(platform::NativePath("C:\\...\\nessuscli.exe"), FakeTools::Behaviour().Out(...));
//   // in-process:       FakeTools::ScopedPath path(fakes);   (bin_dir() first on PATH)
//   // through the binary: opts.env["PATH"] = fakes.SearchPath();
//   auto calls = fakes.Calls("msiexec.exe");   // calls[0].args, calls[0].Env("NAME")
//
// A fake records its arguments exactly (NUL-separated, so any byte but NUL survives), its whole
// environment and its pid, before it writes any output. Exit codes above 255 are reported
// through the helper's exit-code channel (descriptor 3) and exit with the low 8 bits.
class FakeTools {
 public:
  // What one call does, in this order: the writes, an optional grandchild left running with
  // the output still open, an optional sleep, then the exit.
  class Behaviour {
   public:
    Behaviour& Out(std::string text);  // to standard output
    Behaviour& Err(std::string text);  // to standard error
    Behaviour& Exit(uint32_t code);
    Behaviour& Sleep(std::chrono::milliseconds d);
    // Starts a background `sleep` that inherits standard output and outlives the fake.
    Behaviour& LeaveGrandchild(std::chrono::seconds d = std::chrono::seconds(60));
    // Runs /bin/sh commands (with the fake's arguments and environment) before the writes.
    Behaviour& Run(std::string shell);

   private:
    friend class FakeTools;
    struct Write {
      int fd;
      std::string text;
    };
    std::string run_;
    std::vector<Write> writes_;
    uint32_t exit_code_ = 0;
    std::chrono::milliseconds sleep_{0};
    std::chrono::seconds grandchild_{0};
  };

  struct Call {
    std::vector<std::string> args;           // argv[1..]
    std::map<std::string, std::string> env;  // the whole environment the fake saw
    pid_t pid = -1;                          // the fake's shell (also its process group, if led)
    pid_t grandchild = -1;                   // with LeaveGrandchild
    std::optional<std::string> Env(const std::string& name) const;
  };

  FakeTools();
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // A fake named `name` in bin_dir(). With several behaviours, call n uses behaviour n and the
  // last repeats; none means: print nothing, exit 0.
  void Add(const std::string& name, std::vector<Behaviour> behaviours = {});
  void Add(const std::string& name, Behaviour b) {
    Add(name, std::vector<Behaviour>{std::move(b)});
  }
  // A fake at an absolute path (parents created); recorded under the path's file name.
  void AddAt(const std::string& path, std::vector<Behaviour> behaviours = {});
  void AddAt(const std::string& path, Behaviour b) {
    AddAt(path, std::vector<Behaviour>{std::move(b)});
  }

  const std::string& bin_dir() const { return bin_dir_; }
  // bin_dir() followed by the current PATH.
  std::string SearchPath() const;

  // Calls recorded so far, in call order (a call still running shows once it has recorded).
  std::vector<Call> Calls(const std::string& name) const;
  size_t CallCount(const std::string& name) const { return Calls(name).size(); }
  // Waits until call number `n` (1-based) of `name` has recorded; false on timeout.
  bool WaitForCall(const std::string& name, size_t n = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Puts bin_dir() first on this process's PATH while alive.
  class ScopedPath {
   public:
    explicit ScopedPath(const FakeTools& fakes);

   private:
    ScopedEnv path_;
  };

 private:
  void Write(const std::string& script_path, const std::string& record_name,
             const std::vector<Behaviour>& behaviours);

  TempDir dir_;
  std::string bin_dir_;
};

// powershell.exe whose Import-Certificate into Cert:\LocalMachine\Root appends the file it names
// ($HALVORN_PM_ARG_CERT_FILE, a Windows path of the machine prefix $HALVORN_PREFIX) to
// $HALVORN_PREFIX/trust/roots.pem, as the real import makes a root trusted; every other command
// only records.
FakeTools::Behaviour RootStorePowerShell();

// Whether no process of the group `pgid` is left (the fake and everything it started are gone).
bool ProcessGroupGone(pid_t pgid);
// Waits for ProcessGroupGone; false on timeout.
bool WaitProcessGroupGone(pid_t pgid, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace halvorn::testing
