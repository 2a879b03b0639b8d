#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace halvorn::platform {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Owns a directory stream and, with it, the descriptor it reads; closed on every way out.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// A stream listing the open folder `dir`, on a descriptor of its own (the folder's stays
// untouched); empty with errno set when it cannot be opened.
inline UniqueDir ListDir(int dir) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  UniqueDir d(::fdopendir(fd));
  if (!d) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return d;
}

}  // namespace halvorn::platform
