#pragma once

#include <optional>
#include <string>
#include <vector>

namespace halvorn::entry {

struct Options {
  std::string log_level = "info";
  std::string socket_group = "users";
  bool install = false;
  bool uninstall = false;
  bool version = false;  // print the version and end
};

struct ParseOutcome {
  std::optional<Options> options;  // absent: stop with `exit_code`
  int exit_code = 0;               // 2 after a command-line error, 0 after a help request
  std::string stderr_text;         // the error line (if any) and the usage text
};

// Parses the arguments after the program path the way Go's flag package does.
ParseOutcome ParseOptions(const std::string& program, const std::vector<std::string>& args);

std::string UsageText(const std::string& program);

}  // namespace halvorn::entry
