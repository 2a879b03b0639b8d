#pragma once

#include <windows.h>

#include <utility>

namespace halvorn::platform::win32 {

// Owns an open registry key (null means "none") and closes it on every way out.
class UniqueKey {
 public:
  UniqueKey() = default;
  explicit UniqueKey(HKEY k) : k_(k) {}
  ~UniqueKey() { reset(); }
  UniqueKey(UniqueKey&& o) noexcept : k_(o.release()) {}
  UniqueKey& operator=(UniqueKey&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueKey(const UniqueKey&) = delete;
  UniqueKey& operator=(const UniqueKey&) = delete;

  HKEY get() const { return k_; }
  // Where a RegOpenKeyEx / RegCreateKeyEx call stores the key it opens; a key held before is
  // closed first.
  HKEY* out() {
    reset();
    return &k_;
  }
  HKEY release() { return std::exchange(k_, nullptr); }
  void reset(HKEY k = nullptr) {
    if (k_ != nullptr) ::RegCloseKey(k_);
    k_ = k;
  }

 private:
  HKEY k_ = nullptr;
};

}  // namespace halvorn::platform::win32
