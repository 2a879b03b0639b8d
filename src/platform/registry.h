#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace halvorn::platform {

enum class RegistryRoot { kLocalMachine, kCurrentUser };

// An open registry key of the native view, opened for querying values and nothing else. Closed
// when destroyed.
class RegistryKey {
 public:
  // Opens root\path ("SOFTWARE\Policies\halvorn"). Any failure, a missing key or refused access
  // among them, is an error; the system code (ERROR_FILE_NOT_FOUND / ENOENT, ...) is kept.
  static Result<RegistryKey> OpenForQuery(RegistryRoot root, std::string_view path);

  RegistryKey(RegistryKey&&) noexcept;
  RegistryKey& operator=(RegistryKey&&) noexcept;
  ~RegistryKey();

  // The strings of a multi-string value, in stored order, without the empty string that ends the
  // list. A value that does not exist reads as an empty list; any other failure, a value of
  // another type included, is an error.
  Result<std::vector<std::string>> ReadMultiString(std::string_view name) const;

  // The number of a REG_DWORD value; nullopt when the value does not exist or is of another
  // type. A value that exists but cannot be read is an error.
  Result<std::optional<uint32_t>> ReadDword(std::string_view name) const;

  struct Handle;  // the platform's key handle

 private:
  explicit RegistryKey(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

}  // namespace halvorn::platform
