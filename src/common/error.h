#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace halvorn {

// An error value: text plus the cause it wraps, so a caller can still ask for the system code
// that started the chain ("listen pipe …: " + cause).
class [[nodiscard]] Error {
 public:
  explicit Error(std::string text, long sys_code = 0) : text_(std::move(text)), code_(sys_code) {}

  // "prefix: cause", keeping the cause attached.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    Error e(std::string(prefix) + ": " + cause.text_, 0);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }
  // The first non-zero system code along the chain (errno on POSIX, a Win32 error on Windows).
  long SysCode() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->code_ != 0) return e->code_;
    }
    return 0;
  }

 private:
  std::string text_;
  long code_ = 0;
  std::shared_ptr<const Error> cause_;
};

// Absent on success. A class rather than an alias, so that ignoring one is a compile error.
class [[nodiscard]] MaybeError : public std::optional<Error> {
 public:
  using std::optional<Error>::optional;
  MaybeError(std::optional<Error> e) : std::optional<Error>(std::move(e)) {}  // NOLINT
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace halvorn
