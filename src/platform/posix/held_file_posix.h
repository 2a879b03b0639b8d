#pragma once

#include <string>

#include "platform/held_file.h"
#include "platform/posix/unique_fd_posix.h"

namespace halvorn::platform {

struct HeldFile::Handle {
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();  // deletes a private copy

  UniqueFd dir;
  UniqueFd file;
  std::string name;    // the file's name inside `dir`
  std::string native;  // the file's path on this machine
  bool private_copy = false;
};

}  // namespace halvorn::platform
