#include <windows.h>

#include <climits>

#include "platform/console.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {
namespace {

void WriteAll(DWORD which, std::string_view s) {
  const HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || s.empty()) return;
  // A console shows UTF-16; bytes written to it would be read in the console's code page.
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    const std::wstring w = win32::Widen(s);
    DWORD written = 0;
    ::WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
    return;
  }
  while (!s.empty()) {
    DWORD n = 0;
    const DWORD chunk = s.size() > INT_MAX ? INT_MAX : static_cast<DWORD>(s.size());
    if (!::WriteFile(h, s.data(), chunk, &n, nullptr) || n == 0) return;
    s.remove_prefix(n);
  }
}

}  // namespace

void WriteStderr(std::string_view text) {
  WriteAll(STD_ERROR_HANDLE, text);
}
void WriteStdout(std::string_view text) {
  WriteAll(STD_OUTPUT_HANDLE, text);
}

}  // namespace halvorn::platform
