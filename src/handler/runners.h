#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"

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
// (name, value) pairs, and the command reads them by name. Use names made by psVar() so that they
// cannot clash with the service's own environment.
CmdResult runPowerShell(const Context& ctx, const std::string& command,
                        const std::vector<std::pair<std::string, std::string>>& values);

// Runs an installer; 0 and 3010 succeed. Every occurrence of a non-empty value of `secrets` (the
// secrets the argument list carries) is masked in the error text.
MaybeError runInstaller(const Context& ctx, const std::string& program,
                        const std::vector<std::string>& args,
                        std::span<const std::string> secrets = {});

// Replaces the nine characters Windows forbids in file names with '-'.
std::string sanitizeFilename(std::string_view name);

// The environment variable that carries a request value into a PowerShell command:
// "HALVORN_PM_ARG_" + `name`. The command text reads it as $env:HALVORN_PM_ARG_<name>.
std::string psVar(std::string_view name);

// The PowerShell time limit, 90 seconds; tests shorten it.
std::chrono::nanoseconds powerShellTimeout();
void setPowerShellTimeout(std::chrono::nanoseconds limit);

// "prefix: <error> — <output>": the message of a failed tool run reported with its output.
std::string toolMessage(std::string_view prefix, const Error& err, std::string_view output);

// `text` with every occurrence of a non-empty `secret` replaced by asterisks.
std::string redact(std::string_view text, std::string_view secret);

}  // namespace halvorn::handler
