#include "options.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "catalog.h"
#include "common/strings.h"
#include "endpoint.h"

namespace halvorn::pmctl {
namespace {

enum class Kind { kText, kInt, kSwitch };

struct OptionDef {
  std::string name;
  Kind kind;
  std::string def;  // shown as the default when not empty
  std::string help;
};

// Alphabetical, as the usage text lists them; the secret switches come from the catalog.
std::vector<OptionDef> Definitions() {
  std::vector<OptionDef> defs = {
      {"addr", Kind::kText, kDefaultAddr, "the helper's TCP endpoint"},
      {"pipe", Kind::kSwitch, "", PipeHelp()},
      {"timeout", Kind::kInt, "",
       "seconds to wait for the answer (0: no limit; connecting is given up after 5 s)"},
  };
  for (const auto& s : SecretFields()) {
    if (s.flag == nullptr) continue;
    defs.push_back({s.flag, Kind::kSwitch, "",
                    std::string("read ") + s.method + "'s " + s.field +
                        " from the first line of standard input (not echoed on a terminal)"});
  }
  std::sort(defs.begin(), defs.end(),
            [](const OptionDef& a, const OptionDef& b) { return a.name < b.name; });
  return defs;
}

std::optional<bool> ParseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

std::optional<int> ParseSeconds(std::string_view v) {
  int n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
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
  for (const auto& o : Definitions()) {
    out += "  -" + o.name;
    if (o.kind == Kind::kText) out += " string";
    if (o.kind == Kind::kInt) out += " int";
    out += "\n    \t" + o.help;
    if (!o.def.empty()) out += " (default " + Quote(o.def) + ")";
    out += "\n";
  }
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
  auto fail = [&](const std::string& line) {
    out.exit_code = 2;
    out.stderr_text = line + "\n" + UsageText(program);
    return out;
  };
  const auto defs = Definitions();
  bool addr_given = false;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // a non-option or a single dash ends the options
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const OptionDef* def = nullptr;
    for (const auto& d : defs) {
      if (d.name == name) def = &d;
    }
    if (def == nullptr) {
      if (name == "help" || name == "h") {
        out.stderr_text = UsageText(program);
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (def->kind == Kind::kSwitch) {
      bool on = true;
      if (has_value) {
        const auto b = ParseBool(value);
        if (!b) {
          return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
        }
        on = *b;
      }
      if (name == "pipe") {
        out.options.pipe = on;
      } else {
        std::erase(out.options.secret_flags, name);
        if (on) out.options.secret_flags.push_back(name);
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    if (name == "addr") {
      out.options.addr = value;
      addr_given = true;
    } else if (const auto n = ParseSeconds(value)) {
      out.options.timeout_seconds = *n;
    } else {
      return fail("invalid value " + Quote(value) + " for flag -" + name + ": parse error");
    }
  }
  out.options.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (addr_given && out.options.pipe) return fail("-addr and -pipe exclude each other");
  if (out.options.args.empty()) return fail("missing METHOD");
  out.ok = true;
  return out;
}

}  // namespace halvorn::pmctl
