#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "core/status/status.pb.h"

namespace halvorn::handler {

struct CmdResult {
  std::string output;  // stdout and stderr together, trimmed of Unicode white space
  MaybeError error;    // "exit status N", a start failure naming the program, or the context's
};

// Runs `program` (found through PATH) with `args`, each one argument, bound to `ctx`.
CmdResult runCmd(const Context& ctx, const std::string& program,
                 const std::vector<std::string>& args);

// Runs "powershell.exe -NoProfile -NonInteractive -Command <command>" with at most 90 seconds on
// top of `ctx`. Request values reach the command only as environment variables: `values` holds
// (name, value) pairs, and the command reads them by name.
CmdResult runPowerShell(const Context& ctx, const std::string& command,
                        const std::vector<std::pair<std::string, std::string>>& values);

// Runs an installer; 0 and 3010 succeed.
MaybeError runInstaller(const Context& ctx, const std::string& program,
                        const std::vector<std::string>& args);

// Replaces the nine characters Windows forbids in file names with '-'.
std::string sanitizeFilename(std::string_view name);

core::status::Status okStatus();

}  // namespace halvorn::handler
