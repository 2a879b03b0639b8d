#include "entry/flags.h"

#include <string_view>

#include "common/strings.h"

namespace halvorn::entry {
namespace {

enum class Kind { kText, kSwitch };

struct OptionDef {
  const char* name;
  Kind kind;
  const char* def;
  const char* help;
};

// Alphabetical, as the usage text lists them.
constexpr OptionDef kOptions[] = {
    {"install", Kind::kSwitch, "", "Register the Windows service (requires elevation)"},
    {"log-level", Kind::kText, "info", "log level: debug or info"},
    {"socket-group", Kind::kText, "users",
     "POSIX group that may connect to the helper's UDS. Distribution installers set this "
     "explicitly (Debian/Ubuntu: sudo, Fedora/RHEL: wheel). The default 'users' is preserved "
     "for dev / non-installer setups."},
    {"uninstall", Kind::kSwitch, "", "Remove the Windows service (requires elevation)"},
};

const OptionDef* Find(std::string_view name) {
  for (const auto& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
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

void Set(Options& o, std::string_view name, const std::string& text, bool flag) {
  if (name == "log-level") o.log_level = text;
  if (name == "socket-group") o.socket_group = text;
  if (name == "install") o.install = flag;
  if (name == "uninstall") o.uninstall = flag;
}

}  // namespace

std::string UsageText(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& o : kOptions) {
    out += std::string("  -") + o.name;
    if (o.kind == Kind::kText) out += " string";
    out += "\n    \t";
    out += o.help;
    if (o.kind == Kind::kText && *o.def != '\0') out += " (default " + Quote(o.def) + ")";
    out += "\n";
  }
  return out;
}

ParseOutcome ParseOptions(const std::string& program, const std::vector<std::string>& args) {
  Options opts;
  auto fail = [&](const std::string& line) {
    return ParseOutcome{std::nullopt, 2, line + "\n" + UsageText(program)};
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // a non-option or a single dash ends the options
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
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
    const OptionDef* def = Find(name);
    if (def == nullptr) {
      if (name == "help" || name == "h") return ParseOutcome{std::nullopt, 0, UsageText(program)};
      return fail("flag provided but not defined: -" + name);
    }
    if (def->kind == Kind::kSwitch) {
      bool on = true;
      if (has_value) {
        const auto b = ParseBool(value);
        if (!b)
          return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
        on = *b;
      }
      Set(opts, name, "", on);
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    Set(opts, name, value, false);
  }
  return ParseOutcome{opts, 0, ""};
}

}  // namespace halvorn::entry
