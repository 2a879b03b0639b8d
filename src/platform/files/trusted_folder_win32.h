#pragma once

#include "platform/files/trusted_folder.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {

struct TrustedFolder::Handle {
  win32::UniqueHandle h;
};

}  // namespace halvorn::platform
