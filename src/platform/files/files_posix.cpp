/*
 * Answers whether a path exists by a stat that follows links, sorting failures by their errno.
 */
#include <sys/stat.h>

#include <cerrno>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/posix/syserror_posix.h"

namespace halvorn::platform {
namespace {

// ENOTDIR counts as well: when a parent is a plain file, nothing can exist below it.
bool IsNotFoundErrno(long err) {
  return err == ENOENT || err == ENOTDIR;
}

}  // namespace

FileState StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(NativePath(path).c_str(), &st) == 0) return FileState::kExists;
  return IsNotFoundErrno(errno) ? FileState::kNotFound : FileState::kUnknown;
}

bool IsNotFound(const Error& err) {
  return IsNotFoundErrno(err.SysCode());
}

}  // namespace halvorn::platform
