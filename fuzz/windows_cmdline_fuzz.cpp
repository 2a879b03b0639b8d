// Any program path and arguments through the Windows command-line quoting, split back by a parser
// of the rules Microsoft documents for CommandLineToArgvW and the C runtime: every argument comes
// back exactly, and no argument leaks into its neighbour.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "platform/process/cmdline_win32.h"
#include "wide_text.h"

namespace {

using halvorn::fuzz::Shown;
namespace win32 = halvorn::platform::win32;

bool Blank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

// Splits a command line the documented way:
//  - argv[0], the program name: up to the first space or tab outside double quotes; the quotes
//    are dropped and backslashes are plain characters;
//  - then arguments separated by spaces and tabs; double quotes group and are dropped;
//  - 2n backslashes before a quote are n backslashes and the quote groups; 2n+1 backslashes
//    before a quote are n backslashes and a literal quote; other backslashes are literal;
//  - inside a quoted part, two quotes in a row are one literal quote.
std::vector<std::wstring> SplitArgv(const std::wstring& line) {
  std::vector<std::wstring> out;
  size_t i = 0;
  std::wstring program;
  for (bool quoted = false; i < line.size() && (quoted || !Blank(line[i])); ++i) {
    if (line[i] == L'"') {
      quoted = !quoted;
    } else {
      program += line[i];
    }
  }
  out.push_back(program);
  while (true) {
    while (i < line.size() && Blank(line[i])) ++i;
    if (i == line.size()) return out;
    std::wstring arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !Blank(line[i]))) {
      if (line[i] == L'\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == L'\\') ++n, ++i;
        if (i < line.size() && line[i] == L'"') {
          arg.append(n / 2, L'\\');
          if (n % 2 == 1) arg += L'"', ++i;
        } else {
          arg.append(n, L'\\');
        }
        continue;
      }
      if (line[i] == L'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          arg += L'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += line[i++];
    }
    out.push_back(arg);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto cmd = halvorn::fuzz::ReadCommand(in);
  if (cmd.has_nul) return 0;

  const std::wstring line =
      win32::BuildCommandLine(cmd.program, cmd.args, win32::CommandLineForm::kArgv);
  std::vector<std::wstring> want = {cmd.program};
  want.insert(want.end(), cmd.args.begin(), cmd.args.end());
  const auto got = SplitArgv(line);
  FUZZ_CHECK(got == want, Shown(line) + "  splits into  " + Shown(got));

  // One argument alone, as the service's registered command line uses it.
  for (const auto& arg : cmd.args) {
    const auto alone = SplitArgv(L"x.exe " + win32::QuoteArgument(arg));
    FUZZ_CHECK(alone.size() == 2 && alone[1] == arg, Shown(arg) + "  splits into  " + Shown(alone));
  }
  return 0;
}
