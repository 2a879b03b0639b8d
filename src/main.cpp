#include <google/protobuf/stubs/logging.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "entry/flags.h"
#include "entry/run.h"
#include "logger/logger.h"
#include "platform/console.h"
#include "platform/process/mitigations.h"
#include "platform/process/privileges.h"

int main(int argc, char** argv) {
  using namespace halvorn;
  // Before anything else runs: what the system refuses is a warning, not a failed start.
  for (const auto& refused : platform::HardenProcess(true)) {
    platform::WriteStderr("warning: process mitigation: " + refused + "\n");
  }
  if (auto err = platform::RemovePrivilegesExcept(platform::HelperPrivileges())) {
    platform::WriteStderr("warning: remove privileges: " + err->Text() + "\n");
  }
  const std::string program = argc > 0 ? argv[0] : "halvorn-pm";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = entry::ParseOptions(program, args);
  if (!parsed.options) {
    platform::WriteStderr(parsed.stderr_text);
    return parsed.exit_code;
  }
  // Undecodable requests are answered by the framework; the library must not print about them.
  google::protobuf::SetLogHandler(nullptr);

  logger::Init(parsed.options->log_level == "debug");
  if (auto err = entry::Run(*parsed.options)) {
    logger::Plain("halvorn-pm: " + err->Text());
    return 1;
  }
  return 0;
}
