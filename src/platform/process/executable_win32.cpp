/*
 * Asks Windows for the path of the running program, doubling the buffer until it fits.
 */
#include <windows.h>

#include "platform/process/executable.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // A null module means the program file itself. A truncated path returns the full buffer size,
    // so 260 leads to a retry with 520.
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win32::LastError("GetModuleFileName");
    // A full buffer may hold a cut-off path.
    if (n < buf.size()) return win32::Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace halvorn::platform
