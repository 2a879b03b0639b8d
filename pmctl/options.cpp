/*
 * Turns the command line into Options and produces the usage text. Both work from the same flag
 * table, which is built from fixed entries plus one switch for each secret field that names one,
 * so an accepted flag is also a documented one. A callback stores each parsed flag, and the result
 * is then sorted into help, error, version or a command with its arguments.
 */
#include "options.h"

#include <algorithm>

#include "common/flags.h"
#include "endpoint.h"
#include "rpc/secret_fields.h"

namespace halvorn::pmctl {
namespace {

// Alphabetical, as the usage text lists them; the secret switches come with the secrets.
std::vector<FlagDef> Definitions() {
  std::vector<FlagDef> defs = {
      {"addr", FlagKind::kText, kDefaultAddr, "the helper's TCP endpoint"},
      {"pipe", FlagKind::kSwitch, "", PipeHelp()},
      {"timeout", FlagKind::kInt, "",
       "seconds to wait for the answer (0: no limit; connecting is given up after 5 s)"},
      {"version", FlagKind::kSwitch, "", "print the program's version and exit"},
  };
  for (const auto& s : rpc::SecretFields()) {
    if (s.stdin_flag == nullptr) continue;
    defs.push_back({s.stdin_flag, FlagKind::kSwitch, "",
                    "read " + s.method + "'s " + s.path.back()->name() +
                        " from the first line of standard input (not echoed on a terminal)"});
  }
  std::sort(defs.begin(), defs.end(),
            [](const FlagDef& a, const FlagDef& b) { return a.name < b.name; });
  return defs;
}

}  // namespace

std::string UsageText(const std::string& program) {
  std::string out = "Usage: " + program + " [flags] METHOD [REQUEST]\n" +  //
                    "       " + program + " [flags] health [SERVICE]\n" +  //
                    "       " + program + " methods\n\n";
  out +=
      "Calls METHOD of the helper halvorn-pm (\"methods\" lists them with their request fields).\n"
      "REQUEST is the method's request in protobuf text format, for example\n"
      "  " +
      program +
      " InstallVpnProfile 'profile { tungroup: \"Staff\" content: \"<x/>\" }'\n"
      "or \"-\" to read it from standard input; without it the request is empty. The answer is\n"
      "printed in text format on standard output, an error as \"CODE: text\" on standard error.\n"
      "\"health\" asks the standard gRPC health check about SERVICE (default: the whole helper)\n"
      "and prints its status.\n\nFlags:\n";
  out += FlagUsage(Definitions());
  // Written by hand, not derived from the ExitStatus enum, so a change there has to be repeated
  // here.
  out +=
      "\nExit status:\n"
      "  0  the call succeeded; health: SERVING\n"
      "  1  the helper answered with an error; health: anything but SERVING\n"
      "  2  bad command line or bad input; nothing was sent\n"
      "  3  the helper could not be reached\n";
  return out;
}

ParseOutcome ParseOptions(const std::string& program, const std::vector<std::string>& args) {
  ParseOutcome out;
  // Leaves ok false, so the caller prints the text and stops. The 2 is the value of kExitUsage.
  auto fail = [&](const std::string& line) {
    out.exit_code = 2;
    out.stderr_text = line + "\n" + UsageText(program);
    return out;
  };
  // The address has a default, so its value cannot show whether -addr was typed. With this flag,
  // -pipe conflicts even with an -addr that repeats the default.
  bool addr_given = false;
  const auto parsed = ParseFlags(Definitions(), args, [&](const FlagDef& d, const FlagValue& v) {
    if (d.name == "addr") {
      out.options.addr = v.text;
      addr_given = true;
    } else if (d.name == "timeout") {
      if (v.number < 0) return false;
      out.options.timeout_seconds = v.number;
    } else if (d.name == "pipe") {
      out.options.pipe = v.on;
    } else if (d.name == "version") {
      out.options.version = v.on;
    } else {
      // Every flag not named above lands here as a secret switch, so a new ordinary flag needs its
      // own branch. Erasing first keeps each name once, at its last place: a, b, a becomes b, a. A
      // switch turned off again is removed.
      std::erase(out.options.secret_flags, d.name);
      if (v.on) out.options.secret_flags.push_back(d.name);
    }
    return true;
  });
  // Help also leaves ok false but keeps exit code 0, so the caller writes the usage text and ends
  // successfully.
  if (parsed.help) {
    out.stderr_text = UsageText(program);
    return out;
  }
  if (!parsed.error.empty()) return fail(parsed.error);
  // Comes before the METHOD check, so -version works alone; args stays empty in this case.
  if (out.options.version) {
    out.ok = true;
    return out;
  }
  out.options.args.assign(args.begin() + static_cast<std::ptrdiff_t>(parsed.rest), args.end());
  if (addr_given && out.options.pipe) return fail("-addr and -pipe exclude each other");
  if (out.options.args.empty()) return fail("missing METHOD");
  out.ok = true;
  return out;
}

}  // namespace halvorn::pmctl
