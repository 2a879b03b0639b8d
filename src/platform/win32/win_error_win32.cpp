/*
 * Turns Win32 error codes into readable UTF-8 errors and converts text between UTF-8 and UTF-16.
 * LastError hands the thread's code to WinError, which takes its wording from SystemMessage, which
 * passes the system's UTF-16 text through Narrow.
 */
#include "platform/win32/win_error_win32.h"

#include <climits>

namespace halvorn::platform::win32 {

std::wstring Widen(std::string_view utf8) {
  // The API takes lengths as int, so longer input yields an empty string, as empty input does.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  // The first call only measures; with an explicit length, n counts no terminator and a NUL inside
  // the text is kept.
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  }
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                          nullptr, nullptr);
  }
  return out;
}

std::string SystemMessage(DWORD code) {
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores its own allocation in buf, hence the cast of buf's
  // address and the LocalFree below.
  DWORD n = ::FormatMessageW(kFlags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {  // no US English text installed: the system's own language
    n = ::FormatMessageW(kFlags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::wstring text(buf != nullptr ? buf : L"", n);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return "Win32 error " + std::to_string(code);
  return Narrow(text);
}

Error WinError(std::string_view op, DWORD code) {
  const std::string msg = SystemMessage(code);
  // For example, op "mkdir x" with code 5 gives "mkdir x: Access is denied."
  return Error(op.empty() ? msg : std::string(op) + ": " + msg, static_cast<long>(code));
}

Error LastError(std::string_view op) {
  return WinError(op, ::GetLastError());
}

}  // namespace halvorn::platform::win32
