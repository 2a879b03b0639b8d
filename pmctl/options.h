#pragma once

#include <string>
#include <vector>

namespace halvorn::pmctl {

inline constexpr char kDefaultAddr[] = "127.0.0.1:50052";

struct Options {
  std::string addr = kDefaultAddr;
  bool pipe = false;
  std::vector<std::string> secret_flags;  // the "-…-stdin" switches given, without the dash
  int timeout_seconds = 0;                // 0: wait for the answer as long as it takes
  bool version = false;                   // print the version and end
  std::vector<std::string> args;          // METHOD [REQUEST], methods, or health [SERVICE]
};

struct ParseOutcome {
  bool ok = false;    // false: stop with `exit_code` after writing `stderr_text`
  int exit_code = 0;  // 2 after a command-line error, 0 after a help request
  std::string stderr_text;
  Options options;
};

// Parses the arguments after the program path the way Go's flag package does: flags first, the
// first non-flag (or "--") ends them.
ParseOutcome ParseOptions(const std::string& program, const std::vector<std::string>& args);

std::string UsageText(const std::string& program);

}  // namespace halvorn::pmctl
