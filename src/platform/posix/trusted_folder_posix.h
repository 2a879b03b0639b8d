/*
 * Defines the TrustedFolder handle as one owned descriptor, closed with it.
 */
#pragma once

#include "platform/posix/unique_fd_posix.h"
#include "platform/trusted_folder.h"

namespace halvorn::platform {

struct TrustedFolder::Handle {
  UniqueFd fd;
};

}  // namespace halvorn::platform
