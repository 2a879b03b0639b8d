/*
 * Lists and deletes files through the folder's open descriptor, so the folder's path serves only
 * for messages.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/folder_files.h"
#include "platform/files/trusted_folder_posix.h"
#include "platform/names.h"
#include "platform/posix/syserror_posix.h"
#include "platform/posix/unique_dir_posix.h"

namespace halvorn::platform {

Result<std::vector<std::string>> ListFiles(const TrustedFolder& folder) {
  const int dir = folder.handle().fd.get();
  UniqueDir d = ListDir(dir);
  if (!d) return SysError("list " + folder.path(), errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir answers null both at the end and on failure; only an errno cleared beforehand tells
    // them apart, and the fstatat of a skipped entry may have set it.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISREG(st.st_mode)) names.emplace_back(e->d_name);
  }
  if (errno != 0) return SysError("list " + folder.path(), errno);
  return names;
}

MaybeError RemoveFile(const TrustedFolder& folder, const std::string& name) {
  const std::string shown = folder.path() + "\\" + name;
  // Checked first, because unlinkat would resolve a name with separators to a place outside the
  // folder.
  if (!IsPlainName(name)) return SysError("remove " + shown, EINVAL);
  // Without AT_REMOVEDIR the call refuses folders.
  if (::unlinkat(folder.handle().fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return SysError("remove " + shown, errno);
  }
  return std::nullopt;
}

}  // namespace halvorn::platform
