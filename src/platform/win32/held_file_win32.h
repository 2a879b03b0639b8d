#pragma once

#include "platform/held_file.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {

// Shared by the files that implement HeldFile on Windows.
struct HeldFile::Handle {
  win32::UniqueHandle h;
};

}  // namespace halvorn::platform
