// Replacing a file inside a folder the helper holds open: nothing standing at the name is ever
// followed, and no reader sees half a file.
#include "platform/files/safe_replace_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/names.h"
#include "platform/posix/syserror_posix.h"
#include "platform/posix/unique_fd_posix.h"

namespace halvorn::platform::posix {
namespace {

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

MaybeError WriteAll(int fd, std::string_view data, const std::string& shown) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write " + shown, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

MaybeError ReplaceAt(int dir, const std::string& shown, const std::string& name,
                     std::string_view content) {
  // A separator or ".." would leave the folder; a NUL would cut the name short.
  if (!IsPlainName(name)) return SysError("open " + shown, EINVAL);

  // O_EXCL|O_NOFOLLOW: never reuse or follow anything already standing at the temporary name.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // Unpredictable, so another user cannot pre-create it; O_EXCL catches the rest.
    tmp = RandomName(".halvorn-", ".tmp");
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return SysError("create " + shown, errno);
  }
  if (fd < 0) return SysError("create " + shown, EEXIST);
  UniqueFd file(fd);

  auto fail = [&](Error err) -> MaybeError {
    ::unlinkat(dir, tmp.c_str(), 0);
    return err;
  };
  if (auto err = WriteAll(file.get(), content, shown)) return fail(*err);
  // The bytes must be on disk before the name points at them, or a crash could leave a stub.
  if (::fsync(file.get()) != 0) return fail(SysError("sync " + shown, errno));
  if (file.Close() != 0) return fail(SysError("close " + shown, errno));

  // rename() replaces a link standing at `name` as an entry and never follows it.
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    return fail(SysError("rename " + shown, errno));
  }
  // Makes the rename itself durable. The new file is in place either way, so a folder that
  // cannot be synced (some file systems refuse) is no failure.
  ::fsync(dir);
  return std::nullopt;
}

}  // namespace halvorn::platform::posix
