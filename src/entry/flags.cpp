/*
 * Turns the program's arguments into Options or into a reason to stop. One flag table feeds both
 * the shared parser and the usage text, and ParseOptions copies the parsed values into Options
 * through a callback. The outcome carries either the options or an exit code with the text to
 * print.
 */
#include "entry/flags.h"

#include "common/flags.h"

namespace halvorn::entry {
namespace {

// Alphabetical, as the usage text lists them.
const std::vector<FlagDef>& Definitions() {
  // Options initialises its own "info" and "users", so a default changed here must be changed
  // there too.
  static const std::vector<FlagDef> defs = {
      {"install", FlagKind::kSwitch, "", "Register the Windows service (requires elevation)"},
      {"log-level", FlagKind::kText, "info", "log level: debug or info"},
      {"socket-group", FlagKind::kText, "users",
       "POSIX group that may connect to the helper's UDS. Distribution installers set this "
       "explicitly (Debian/Ubuntu: sudo, Fedora/RHEL: wheel). The default 'users' is preserved "
       "for dev / non-installer setups."},
      {"uninstall", FlagKind::kSwitch, "", "Remove the Windows service (requires elevation)"},
      {"version", FlagKind::kSwitch, "", "Print the program's version and exit"},
  };
  return defs;
}

}  // namespace

std::string UsageText(const std::string& program) {
  return "Usage of " + program + ":\n" + FlagUsage(Definitions());
}

ParseOutcome ParseOptions(const std::string& program, const std::vector<std::string>& args) {
  Options opts;
  const auto parsed = ParseFlags(Definitions(), args, [&](const FlagDef& d, const FlagValue& v) {
    // A flag added to the table needs a line here as well, or its value is accepted and dropped.
    if (d.name == "log-level") opts.log_level = v.text;
    if (d.name == "socket-group") opts.socket_group = v.text;
    if (d.name == "install") opts.install = v.on;
    if (d.name == "uninstall") opts.uninstall = v.on;
    if (d.name == "version") opts.version = v.on;
    return true;
  });
  if (parsed.help) return ParseOutcome{std::nullopt, 0, UsageText(program)};
  if (!parsed.error.empty()) {
    return ParseOutcome{std::nullopt, 2, parsed.error + "\n" + UsageText(program)};
  }
  return ParseOutcome{opts, 0, ""};
}

}  // namespace halvorn::entry
