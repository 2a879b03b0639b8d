/*
 * Builds the error for a program that cannot start, and refuses process specs whose strings
 * contain a NUL byte.
 */
#include <string_view>

#include "common/strings.h"
#include "platform/process.h"

namespace halvorn::platform {

Error StartError(const std::string& program, const std::string& reason, long sys_code) {
  return Error("exec: " + Quote(program) + ": " + reason, sys_code);
}

MaybeError RefuseNul(const ProcessSpec& spec) {
  // A C string ends at its first NUL, so an argument "a\0b" passed on as one would be cut to "a"
  // without any error.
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

}  // namespace halvorn::platform
