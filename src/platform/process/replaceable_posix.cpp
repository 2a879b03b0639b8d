#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/posix/syserror_posix.h"
#include "platform/process/replaceable.h"

namespace halvorn::platform {
namespace {

enum class Level { kFile, kFolder, kAbove };

bool TrustedOwner(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

// Whether the mode lets others than the owner (and root's group) write.
bool OthersWrite(const struct stat& st) {
  return (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
}

bool Changeable(const struct stat& st, Level level) {
  if (S_ISLNK(st.st_mode)) return true;
  if (!TrustedOwner(st.st_uid)) return true;
  if (!OthersWrite(st)) return false;
  // Above the program's own folder, others may add entries only where the sticky bit keeps them
  // from renaming or deleting ours.
  return level != Level::kAbove || (st.st_mode & S_ISVTX) == 0;
}

}  // namespace

Result<bool> OrdinaryUsersCanChange(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  for (Level level = Level::kFile;;
       level = level == Level::kFile ? Level::kFolder : Level::kAbove) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return SysError("stat " + p.string(), errno);
    if (Changeable(st, level)) return true;
    if (p == p.root_path() || !p.has_relative_path()) return false;
    p = p.parent_path();
  }
}

}  // namespace halvorn::platform
