#pragma once

#include <optional>

#include "common/caller.h"
#include "platform/files/held_file.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {

// Shared by the files that implement HeldFile on Windows.
struct HeldFile::Handle {
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();  // deletes a private copy, overwritten first when `wipe`

  win32::UniqueHandle h;
  bool private_copy = false;
  bool wipe = false;
  // The caller it was opened for (OpenAsCaller, an unrestricted caller excepted): removal is
  // made as them too.
  std::optional<Caller> caller;
};

namespace win32 {

// Deletes the file `h` is open on, through a handle reopened from it for DELETE (the path is
// never resolved again); a read-only file too.
MaybeError DeleteThrough(HANDLE h, const std::string& op);

}  // namespace win32
}  // namespace halvorn::platform
