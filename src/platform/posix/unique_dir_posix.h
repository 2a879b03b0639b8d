#pragma once

#include <dirent.h>

#include <memory>

namespace halvorn::platform {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Owns a directory stream and, with it, the descriptor it reads; closed on every way out.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace halvorn::platform
