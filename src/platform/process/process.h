#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace halvorn::platform {

// One child process to run.
struct ProcessSpec {
  // A name with a directory part is used as it is. A bare name is one of the system's tools:
  // Windows takes it from the system folder (GetSystemDirectoryW; powershell.exe from
  // WindowsPowerShell\v1.0 below it) and never from PATH, which may hold a folder a user can
  // write to; only .exe files are run, ".exe" added to a name without extension. The POSIX
  // stand-in searches the directories of PATH, where tests put their fakes. The current directory
  // is never searched.
  std::string program;
  // Each element reaches the child as exactly one argument.
  std::vector<std::string> args;
  // Added to the inherited environment, replacing inherited variables of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // The Windows Installer parses its command line itself, not as CommandLineToArgvW does; on
  // Windows this selects its quoting. No effect on POSIX.
  bool installer = false;
  // Windows: the child writes UTF-8 (PowerShell told so), not the console's OEM code page in
  // which system tools write; see `ProcessResult::output`. No effect on POSIX.
  bool output_utf8 = false;
};

struct ProcessResult {
  // Standard output and standard error together, in write order, as UTF-8. Windows decodes it
  // from the OEM code page, in which console tools write, unless `output_utf8`; the POSIX
  // stand-in passes the bytes on unchanged (its tools write UTF-8).
  std::string output;
  // True once the child was started; `exit_code` is then meaningful.
  bool started = false;
  // The 32-bit exit code taken as unsigned. A child terminated because its context ended reports 1.
  uint32_t exit_code = 0;
  // Why the child was not started: the program could not be found or started (the text names
  // it), or the context had already ended (the context's error). Absent once started.
  MaybeError start_error;
};

// Runs the child to its end, bound to `ctx`: standard input is the null device, the environment
// and current directory are inherited. When `ctx` ends first, the child and everything it started
// are terminated. No descendant of the child survives the call, and one holding the output open
// cannot delay the return once the child itself has ended.
//
// POSIX stand-in: an exit status has only 8 bits there, so a child may report a full 32-bit
// code by writing it in decimal to file descriptor 3 before exiting; it is taken when its low 8
// bits equal the exit status (stand-ins of Windows tools use this, e.g. for 3010).
ProcessResult RunProcess(const Context& ctx, const ProcessSpec& spec);

// Ends the child (with everything it started) of every RunProcess running now, as if each one's
// context had ended: those calls return at once with exit code 1. For a stop that cannot wait
// for them any longer (Windows: their job objects are terminated; POSIX: their process groups
// are killed). Runs that start afterwards are not affected.
void EndRunningTools();

// The error of a run that could not start: "exec: "program": reason".
Error StartError(const std::string& program, const std::string& reason, long sys_code = 0);
// The same with the cause's text and system code.
Error StartError(const std::string& program, const Error& cause);

// The platform's half of RunProcess, which calls it only while `ctx` is live and for a spec
// without a NUL: finds the program, starts it and waits for it as RunProcess describes.
ProcessResult SpawnAndWait(const Context& ctx, const ProcessSpec& spec);

}  // namespace halvorn::platform
