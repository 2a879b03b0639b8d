#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace halvorn {

// Command-line flags parsed the way Go's flag package does; one parser for every program here.
enum class FlagKind { kText, kInt, kSwitch };

struct FlagDef {
  std::string name;
  FlagKind kind;
  std::string def;  // shown as the default when not empty
  std::string help;
};

// The value of one flag as given: `text` for kText, `number` for kInt, `on` for kSwitch.
struct FlagValue {
  std::string text;
  int number = 0;
  bool on = false;
};

// Stores a flag's value; false refuses it ("invalid value … for flag -name: parse error").
using FlagSetter = std::function<bool(const FlagDef&, const FlagValue&)>;

struct FlagParse {
  bool help = false;  // -h or -help, when the program defines neither
  std::string error;  // the one line Go prints before the usage; empty when parsed
  size_t rest = 0;    // the index of the first argument after the flags (and after "--")
};

// Flags come first: the first non-flag, a single "-" or "--" ends them.
FlagParse ParseFlags(std::span<const FlagDef> defs, const std::vector<std::string>& args,
                     const FlagSetter& set);

// The flag lines of Go's usage text, in the order of `defs`.
std::string FlagUsage(std::span<const FlagDef> defs);

}  // namespace halvorn
