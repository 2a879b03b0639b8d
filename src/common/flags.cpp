/*
 * Parses command-line flags against a table of definitions and renders the usage text from the
 * same table. ParseFlags converts each value by its flag's kind and hands it to the caller's
 * setter at once, so flags set before an error stay set. It stops at the first non-flag, at "--",
 * at a request for help or at an error.
 */
#include "common/flags.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "common/strings.h"

namespace halvorn {
namespace {

std::optional<bool> ParseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

std::optional<int> ParseInt(std::string_view v) {
  int n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character it cannot use, so the end check is what refuses "12x".
  // Out-of-range numbers come back in ec.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

FlagParse ParseFlags(std::span<const FlagDef> defs, const std::vector<std::string>& args,
                     const FlagSetter& set) {
  FlagParse out;
  auto fail = [&](std::string line) {
    out.error = std::move(line);
    return out;
  };
  // An alias: advancing i also moves the index of the first unconsumed argument that the caller
  // gets, on every return.
  size_t& i = out.rest;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // a non-flag or a single dash ends the flags
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string text;
    // Splits at the first '=' only: "-o=a=b" gives name "o" and text "a=b".
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      text = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const FlagDef* def = nullptr;
    for (const auto& d : defs) {
      if (d.name == name) def = &d;
    }
    if (def == nullptr) {
      // Reached only when the table defines no such flag, so a program can give -h a meaning of
      // its own.
      if (name == "help" || name == "h") {
        out.help = true;
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    FlagValue value;
    // A switch never takes the next argument: "-v false" turns v on and leaves "false" as the
    // first non-flag. Turning it off takes "-v=false".
    if (def->kind == FlagKind::kSwitch) {
      value.on = true;
      if (has_value) {
        const auto b = ParseBool(text);
        if (!b)
          return fail("invalid boolean value " + Quote(text) + " for -" + name + ": parse error");
        value.on = *b;
      }
    } else {
      if (!has_value && i < args.size()) {
        // Taken even when it starts with a dash, so "-n -5" passes -5.
        text = args[i++];
        has_value = true;
      }
      if (!has_value) return fail("flag needs an argument: -" + name);
      if (def->kind == FlagKind::kInt) {
        const auto n = ParseInt(text);
        if (!n)
          return fail("invalid value " + Quote(text) + " for flag -" + name + ": parse error");
        value.number = *n;
      }
    }
    // `text` is moved from here, so the message below must quote value.text.
    value.text = std::move(text);
    if (!set(*def, value)) {
      return fail("invalid value " + Quote(value.text) + " for flag -" + name + ": parse error");
    }
  }
  return out;
}

std::string FlagUsage(std::span<const FlagDef> defs) {
  std::string out;
  for (const auto& d : defs) {
    out += "  -" + d.name;
    if (d.kind == FlagKind::kText) out += " string";
    if (d.kind == FlagKind::kInt) out += " int";
    out += "\n    \t" + d.help;
    if (!d.def.empty()) out += " (default " + Quote(d.def) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace halvorn
