#pragma once

// Command lines for CreateProcessW. Windows hands a child one string, and each program splits it
// itself: most with the rules of CommandLineToArgvW, the Windows Installer with its own.
#include <string>
#include <string_view>
#include <vector>

namespace halvorn::platform::win32 {

enum class CommandLineForm {
  // Split back by CommandLineToArgvW (and the C runtime) into exactly `args`.
  kArgv,
  // msiexec: a NAME=value property becomes NAME="value" with inner quotes doubled, the package
  // after a package switch (/i, /x, …) and any other non-switch argument is one double-quoted
  // token, a switch stays as it is.
  kInstaller,
};

// The whole command line: `program` (a path, which cannot contain a quote) enclosed in quotes,
// then each argument in `form`, separated by single spaces.
std::wstring BuildCommandLine(std::wstring_view program, const std::vector<std::wstring>& args,
                              CommandLineForm form);

// One argument as CommandLineToArgvW reads it back: unchanged unless it is empty or contains
// white space or a quote, else enclosed in quotes with quotes and the backslashes before them
// escaped.
std::wstring QuoteArgument(std::wstring_view arg);

}  // namespace halvorn::platform::win32
