#include <windows.h>
//
#include <shellapi.h>

#include "console.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::pmctl {
namespace {

namespace win32 = platform::win32;

HANDLE Stdin() {
  return ::GetStdHandle(STD_INPUT_HANDLE);
}

bool IsConsole(HANDLE h, DWORD* mode) {
  return ::GetConsoleMode(h, mode) != FALSE;
}

// Up to `max` UTF-16 units typed at the console, in UTF-8; "" at the end of input.
Result<std::string> ReadConsoleChunk(HANDLE h, DWORD max) {
  std::wstring buf(max, L'\0');
  DWORD n = 0;
  if (!::ReadConsoleW(h, buf.data(), max, &n, nullptr)) return win32::LastError("read console");
  buf.resize(n);
  return win32::Narrow(buf);
}

// Turns a console's echo off while alive.
class NoEcho {
 public:
  explicit NoEcho(HANDLE h) : h_(h) {
    if (!IsConsole(h_, &saved_)) return;
    active_ = ::SetConsoleMode(h_, saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != FALSE;
  }
  ~NoEcho() {
    if (!active_) return;
    ::SetConsoleMode(h_, saved_);
    DWORD written = 0;
    ::WriteConsoleW(::GetStdHandle(STD_ERROR_HANDLE), L"\r\n", 2, &written, nullptr);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  HANDLE h_;
  DWORD saved_ = 0;
  bool active_ = false;
};

}  // namespace

std::vector<std::string> Arguments(int, char**) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return {};
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(win32::Narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

Result<std::string> ReadStdin() {
  const HANDLE h = Stdin();
  std::string out;
  DWORD mode = 0;
  if (IsConsole(h, &mode)) {
    for (;;) {
      auto chunk = ReadConsoleChunk(h, 4096);
      if (!chunk.ok()) return chunk.error();
      // Ctrl+Z at the start of a line ends console input.
      const auto eof = chunk.value().find('\x1a');
      out += chunk.value().substr(0, eof);
      if (chunk.value().empty() || eof != std::string::npos) return out;
    }
  }
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) return out;  // the writer is done
      return win32::LastError("read standard input");
    }
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Result<std::string> ReadSecretLine() {
  const HANDLE h = Stdin();
  const NoEcho quiet(h);
  DWORD mode = 0;
  if (IsConsole(h, &mode)) {
    // Whole UTF-16 units are collected first, so that a surrogate pair is converted as one.
    std::wstring line;
    for (;;) {
      wchar_t c = 0;
      DWORD n = 0;
      if (!::ReadConsoleW(h, &c, 1, &n, nullptr)) return win32::LastError("read console");
      if ((n == 0 || c == L'\x1a') && line.empty()) {
        return Error("standard input ended before a line");
      }
      if (n == 0 || c == L'\n' || c == L'\x1a') break;
      line.push_back(c);
    }
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    return win32::Narrow(line);
  }
  // One byte at a time: nothing after the line is taken from standard input.
  std::string line;
  for (;;) {
    char c = 0;
    DWORD n = 0;
    if (!::ReadFile(h, &c, 1, &n, nullptr) && ::GetLastError() != ERROR_BROKEN_PIPE) {
      return win32::LastError("read standard input");
    }
    if (n == 0 && line.empty()) return Error("standard input ended before a line");
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace halvorn::pmctl
