/*
 * Screens a run before the platform code sees it: an ended context or a NUL in the spec is
 * answered through `start_error` with `started` still false. Other runs go on to SpawnAndWait,
 * whose result is returned unchanged.
 */
#include "platform/process/process.h"

#include <string_view>

#include "common/strings.h"

namespace halvorn::platform {

Error StartError(const std::string& program, const std::string& reason, long sys_code) {
  return Error("exec: " + Quote(program) + ": " + reason, sys_code);
}

// Carries the cause's system code along, so callers can still tell failures apart by number.
Error StartError(const std::string& program, const Error& cause) {
  return StartError(program, cause.Text(), cause.SysCode());
}

namespace {

// A NUL would silently cut a value short in argv, on a command line or in an environment block.
MaybeError RefuseNul(const ProcessSpec& spec) {
  // Searches the full stored length, where a C string function would stop at the very NUL being
  // looked for.
  const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(spec.program)) return StartError(spec.program, "NUL byte in program name");
  for (const auto& a : spec.args) {
    if (has_nul(a)) return StartError(spec.program, "NUL byte in argument");
  }
  for (const auto& [k, v] : spec.env) {
    if (has_nul(k) || has_nul(v)) {
      return StartError(spec.program, "NUL byte in environment variable " + Quote(k));
    }
  }
  return std::nullopt;
}

}  // namespace

ProcessResult RunProcess(const Context& ctx, const ProcessSpec& spec) {
  ProcessResult res;
  // Checked first, so an ended context is reported as its own error, without the "exec:" prefix,
  // even if the spec also holds a NUL.
  if (auto err = ctx.Err()) {
    res.start_error = std::move(err);
    return res;
  }
  if (auto err = RefuseNul(spec)) {
    res.start_error = std::move(err);
    return res;
  }
  return SpawnAndWait(ctx, spec);
}

}  // namespace halvorn::platform
