/*
 * Checks, reads and removes files through POSIX calls, each on the path NativePath gives. Failures
 * keep errno as the error's code, and IsNotFound later reads that code to tell a missing file from
 * other errors.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/posix/syserror_posix.h"

namespace halvorn::platform {
namespace {

bool IsNotFoundErrno(long err) {
  // ENOTDIR means a parent in the path is not a folder, so nothing can exist below it.
  return err == ENOENT || err == ENOTDIR;
}

}  // namespace

FileState StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(NativePath(path).c_str(), &st) == 0) return FileState::kExists;
  // EACCES, for one, gives kUnknown: the file may still be there.
  return IsNotFoundErrno(errno) ? FileState::kNotFound : FileState::kUnknown;
}

bool IsNotFound(const Error& err) {
  return IsNotFoundErrno(err.SysCode());
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open " + path, errno);
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    // close() may overwrite errno, so the read's code is saved first.
    const int err = errno;
    ::close(fd);
    return SysError("read " + path, err);
  }
  ::close(fd);
  return content;
}

MaybeError RemoveFile(const std::string& path) {
  if (::unlink(NativePath(path).c_str()) != 0) return SysError("remove " + path, errno);
  return std::nullopt;
}

}  // namespace halvorn::platform
