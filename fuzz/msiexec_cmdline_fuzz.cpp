// Any program path and arguments through the Windows Installer's command-line form, split back by
// a parser of msiexec's documented quoting: a property NAME=value has its value in double quotes
// with each inner quote doubled, so a value never ends the property early nor starts another
// property or switch; every other argument comes back as one token, exactly.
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

// Tokens separated by spaces and tabs outside double quotes; a quote starts or ends a quoted part
// and is dropped; inside one, two quotes in a row are one literal quote. Backslashes are plain
// characters (PROPERTY="C:\dir\" is a folder).
std::vector<std::wstring> SplitInstaller(const std::wstring& line) {
  std::vector<std::wstring> out;
  size_t i = 0;
  while (true) {
    while (i < line.size() && Blank(line[i])) ++i;
    if (i == line.size()) return out;
    std::wstring token;
    bool quoted = false;
    for (; i < line.size() && (quoted || !Blank(line[i])); ++i) {
      if (line[i] != L'"') {
        token += line[i];
      } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
        token += L'"';
        ++i;
      } else {
        quoted = !quoted;
      }
    }
    out.push_back(token);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto cmd = halvorn::fuzz::ReadCommand(in);
  if (cmd.has_nul) return 0;

  const std::wstring line =
      win32::BuildCommandLine(cmd.program, cmd.args, win32::CommandLineForm::kInstaller);
  std::vector<std::wstring> want = {cmd.program};
  want.insert(want.end(), cmd.args.begin(), cmd.args.end());
  const auto got = SplitInstaller(line);
  FUZZ_CHECK(got == want, Shown(line) + "  splits into  " + Shown(got));
  return 0;
}
