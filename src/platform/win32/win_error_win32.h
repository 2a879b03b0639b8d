#pragma once

// Shared by the Win32 side of the seam: system error texts, UTF-8 <-> UTF-16 conversion and an
// owning HANDLE.
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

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

// Owns a kernel HANDLE (INVALID_HANDLE_VALUE and null both mean "none").
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace halvorn::platform::win32
