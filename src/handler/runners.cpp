/*
 * Runs tools, PowerShell commands and installers as child processes and reduces each outcome to
 * trimmed output and an optional error. Every runner goes through run(). runCmd and runPowerShell
 * then share toCmdResult, where any non-zero exit code is an error, while runInstaller judges the
 * code itself and masks secrets in its error text. The PowerShell limit is shared by the whole
 * process and read as each command starts, so changing it affects later runs only.
 */
#include "handler/runners.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string_view>

#include "common/strings.h"
#include "platform/process/process.h"

namespace halvorn::handler {
namespace {

constexpr uint32_t kRestartRequired = 3010;

// Windows PowerShell writes in the console's OEM code page, which cannot hold every character of
// a subject or a path; told so, it writes UTF-8 (without a byte-order mark) instead.
constexpr std::string_view kPowerShellUtf8Output =
    "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; ";

// Kept as a plain nanosecond count so that concurrent calls can read it while it is being set,
// without a mutex.
std::atomic<int64_t> g_ps_timeout_ns{std::chrono::nanoseconds(std::chrono::seconds(90)).count()};

Error exitError(uint32_t code) {
  // Large codes are easier to recognise in hex: 1603 gives "exit status 1603", but 3221225477
  // gives "exit status 0xc0000005".
  if (code < 65536) return Error("exit status " + std::to_string(code));
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", code);
  return Error(std::string("exit status 0x") + hex);
}

struct Run {
  platform::ProcessResult proc;
  std::string output;  // trimmed
};

Run run(const Context& ctx, platform::ProcessSpec spec) {
  Run r{platform::RunProcess(ctx, spec), {}};
  r.output = std::string(TrimSpace(r.proc.output));
  return r;
}

CmdResult toCmdResult(Run r) {
  CmdResult res{std::move(r.output), std::nullopt};
  // Checked before the exit code, which means nothing for a process that never started.
  if (!r.proc.started) {
    res.error = std::move(r.proc.start_error);
  } else if (r.proc.exit_code != 0) {
    res.error = exitError(r.proc.exit_code);
  }
  return res;
}

}  // namespace

CmdResult runCmd(const Context& ctx, const std::string& program,
                 const std::vector<std::string>& args) {
  return toCmdResult(run(ctx, {program, args, {}, false}));
}

std::string psVar(std::string_view name) {
  return "HALVORN_PM_ARG_" + std::string(name);
}

std::chrono::nanoseconds powerShellTimeout() {
  return std::chrono::nanoseconds(g_ps_timeout_ns.load());
}

void setPowerShellTimeout(std::chrono::nanoseconds limit) {
  g_ps_timeout_ns.store(limit.count());
}

CmdResult runPowerShell(const Context& ctx, const std::string& command,
                        const std::vector<std::pair<std::string, std::string>>& values) {
  // The caller's context outlives this call, so the derived one may borrow it.
  const std::shared_ptr<const Context> parent(std::shared_ptr<const Context>(), &ctx);
  const auto limited = CancelContext::WithTimeout(parent, powerShellTimeout());
  return toCmdResult(run(*limited, {"powershell.exe",
                                    {"-NoProfile", "-NonInteractive", "-Command",
                                     std::string(kPowerShellUtf8Output) + command},
                                    values,
                                    false,
                                    true}));
}

MaybeError runInstaller(const Context& ctx, const std::string& program,
                        const std::vector<std::string>& args,
                        std::span<const std::string> secrets) {
  auto r = run(ctx, {program, args, {}, true});
  const auto masked = [&](std::string text) {
    for (const auto& secret : secrets) text = redact(text, secret);
    return text;
  };
  if (!r.proc.started) {
    const auto& cause = *r.proc.start_error;
    // The whole message is masked, cause included, and the cause's system code is carried over to
    // the new error.
    return Error(masked(program + ": " + cause.Text() + " \u2014 " + r.output), cause.SysCode());
  }
  const auto code = r.proc.exit_code;
  // Windows Installer exits with 3010 when the installation succeeded but needs a restart to
  // finish.
  if (code == 0 || code == kRestartRequired) return std::nullopt;
  return Error(masked(program + " exit " + std::to_string(code) + ": " + r.output));
}

}  // namespace halvorn::handler
