#pragma once

#include <windows.h>

namespace halvorn::platform::win32 {

// Owns a handle of the service manager or of a service; closed on destruction.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

}  // namespace halvorn::platform::win32
