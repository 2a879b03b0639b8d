/*
 * Holds the open folder descriptor, which Enter replaces at each step down.
 */
#pragma once

#include "platform/files/trusted_folder.h"
#include "platform/posix/unique_fd_posix.h"

namespace halvorn::platform {

struct TrustedFolder::Handle {
  UniqueFd fd;
};

}  // namespace halvorn::platform
