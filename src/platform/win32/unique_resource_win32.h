#pragma once

#include <utility>

namespace halvorn::platform::win32 {

// Owns one system resource and closes it on every way out. `Traits` gives its type (`Type`), the
// value meaning "none" (`None()`), which values are held ones (`Held(v)`) and how to close one
// (`Close(v)`).
template <class Traits>
class UniqueResource {
 public:
  using Type = typename Traits::Type;

  UniqueResource() = default;
  explicit UniqueResource(Type v) : v_(v) {}
  ~UniqueResource() { reset(); }
  UniqueResource(UniqueResource&& o) noexcept : v_(o.release()) {}
  UniqueResource& operator=(UniqueResource&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;

  Type get() const { return v_; }
  bool valid() const { return Traits::Held(v_); }
  Type release() { return std::exchange(v_, Traits::None()); }
  void reset(Type v = Traits::None()) {
    if (valid()) Traits::Close(v_);
    v_ = v;
  }
  // Where a call that opens one stores it; whatever was held before is closed first.
  Type* out() {
    reset();
    return &v_;
  }

 private:
  Type v_ = Traits::None();
};

}  // namespace halvorn::platform::win32
