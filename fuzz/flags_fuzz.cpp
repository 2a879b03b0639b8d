// Any argv through the command-line parser. Every outcome is one of the three the entry knows
// (options, help, error with the usage text), and whatever is parsed was written on the command
// line: an option's value comes from an argument that sets it, and once parsing succeeded, what
// follows the first non-option argument never changes the result.
// Input: the arguments after the program path, separated by NUL bytes (argv cannot hold a NUL).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "entry/flags.h"

namespace {

using halvorn::entry::Options;
using halvorn::entry::ParseOptions;
using halvorn::entry::ParseOutcome;
using halvorn::fuzz::Fail;
using halvorn::fuzz::Show;

constexpr char kProgram[] = "halvorn-pm";

std::string Describe(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += Show(a) + " ";
  return out;
}

// The option name an argument spells ("-x", "--x" or either with "=value"); empty if none.
std::string_view NameOf(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return {};
  arg.remove_prefix(arg[1] == '-' ? 2 : 1);
  return arg.substr(0, arg.find('='));
}

// Whether some argument sets text option `name` to `value`.
bool Sets(const std::vector<std::string>& args, std::string_view name, std::string_view value) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (NameOf(args[i]) != name) continue;
    const size_t eq = args[i].find('=');
    if (eq != std::string::npos && std::string_view(args[i]).substr(eq + 1) == value) return true;
    if (eq == std::string::npos && i + 1 < args.size() && args[i + 1] == value) return true;
  }
  return false;
}

bool IsText(std::string_view name) {
  return name == "log-level" || name == "socket-group";
}
bool IsSwitch(std::string_view name) {
  return name == "install" || name == "uninstall" || name == "version";
}

bool Same(const Options& a, const Options& b) {
  return a.log_level == b.log_level && a.socket_group == b.socket_group && a.install == b.install &&
         a.uninstall == b.uninstall && a.version == b.version;
}

void CheckOutcome(const std::vector<std::string>& args, const ParseOutcome& out) {
  const std::string usage = halvorn::entry::UsageText(kProgram);
  const std::string shown = Describe(args);
  if (out.options) {
    FUZZ_CHECK(out.exit_code == 0 && out.stderr_text.empty(), shown);
    return;
  }
  if (out.exit_code == 0) {
    FUZZ_CHECK(out.stderr_text == usage, shown);
    bool asked = false;
    for (const auto& a : args) asked = asked || NameOf(a) == "h" || NameOf(a) == "help";
    FUZZ_CHECK(asked, "help without -h or -help: " + shown);
    return;
  }
  FUZZ_CHECK(out.exit_code == 2, shown);
  // The error names the argument as written, a line break in it included, as Go's flag does.
  const std::string tail = "\n" + usage;
  const std::string_view text = out.stderr_text;
  FUZZ_CHECK(text.size() > tail.size() && text.substr(text.size() - tail.size()) == tail, shown);
  const std::string_view line = text.substr(0, text.size() - tail.size());
  const auto after = [&](std::string_view start) -> std::optional<std::string_view> {
    if (line.substr(0, start.size()) != start) return std::nullopt;
    return line.substr(start.size());
  };
  const auto spelled = [&](std::string_view name) {
    for (const auto& a : args) {
      if (NameOf(a) == name) return true;
    }
    return false;
  };
  if (const auto name = after("flag needs an argument: -")) {
    // Only an option with nothing after it lacks its value: the next argument is it, whatever
    // it looks like.
    FUZZ_CHECK(IsText(*name) && !args.empty() && args.back().find('=') == std::string::npos &&
                   NameOf(args.back()) == *name,
               shown);
  } else if (const auto name = after("flag provided but not defined: -")) {
    FUZZ_CHECK(
        !IsText(*name) && !IsSwitch(*name) && *name != "h" && *name != "help" && spelled(*name),
        shown);
  } else if (const auto rest = after("invalid boolean value ")) {
    const size_t for_at = rest->rfind(" for -");
    FUZZ_CHECK(for_at != std::string_view::npos, shown);
    const std::string_view name = rest->substr(for_at + 6);
    FUZZ_CHECK(name.size() > 13 && name.substr(name.size() - 13) == ": parse error" &&
                   IsSwitch(name.substr(0, name.size() - 13)),
               shown);
  } else if (const auto arg = after("bad flag syntax: ")) {
    bool bad = false;
    for (const auto& a : args) {
      bad = bad || (a == *arg &&
                    (a.substr(0, 3) == "---" || a.substr(0, 2) == "-=" || a.substr(0, 3) == "--="));
    }
    FUZZ_CHECK(bad, shown);
  } else {
    Fail("unknown error line", Show(line) + " for " + shown);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }

  const ParseOutcome out = ParseOptions(kProgram, args);
  CheckOutcome(args, out);

  const Options defaults;
  const bool ends_at_once =
      args.empty() || args[0].size() < 2 || args[0][0] != '-' || args[0] == "--";
  if (ends_at_once) FUZZ_CHECK(out.options && Same(*out.options, defaults), Describe(args));
  if (!out.options) return 0;

  const Options& o = *out.options;
  if (o.log_level != defaults.log_level) {
    FUZZ_CHECK(Sets(args, "log-level", o.log_level), "log-level from nowhere: " + Describe(args));
  }
  if (o.socket_group != defaults.socket_group) {
    FUZZ_CHECK(Sets(args, "socket-group", o.socket_group),
               "socket-group from nowhere: " + Describe(args));
  }
  for (const auto& [on, name] :
       {std::pair{o.install, "install"}, {o.uninstall, "uninstall"}, {o.version, "version"}}) {
    bool named = false;
    for (const auto& a : args) named = named || NameOf(a) == name;
    FUZZ_CHECK(!on || named, std::string(name) + " set from nowhere: " + Describe(args));
  }

  // Parsing stopped before anything that follows a non-option argument.
  auto longer = args;
  longer.insert(longer.end(), {"extra", "-undefined", "-install=maybe"});
  const ParseOutcome again = ParseOptions(kProgram, longer);
  FUZZ_CHECK(again.options && Same(*again.options, o),
             "trailing arguments parsed: " + Describe(args));
  return 0;
}
