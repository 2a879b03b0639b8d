#pragma once

// Shared by the Win32 side of the seam: system error texts and UTF-8 <-> UTF-16 conversion.
#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace halvorn::platform::win32 {

// UTF-8 to UTF-16; invalid UTF-8 becomes U+FFFD.
std::wstring Widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view utf16);

// The system's message text for a Win32 (or Winsock) error code, as FormatMessage gives it in
// US English where available, without the trailing line break ("Access is denied."). Codes
// without a text read "Win32 error N".
std::string SystemMessage(DWORD code);

// "op: <system message>" (just the message when `op` is empty), with `code` kept as the system
// code of the error.
Error WinError(std::string_view op, DWORD code);
// The same for the calling thread's GetLastError().
Error LastError(std::string_view op);

}  // namespace halvorn::platform::win32
