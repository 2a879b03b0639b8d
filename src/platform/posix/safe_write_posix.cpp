#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include "platform/paths.h"
#include "platform/posix/syserror_posix.h"
#include "platform/posix/unique_fd_posix.h"
#include "platform/safe_write.h"

namespace halvorn::platform {

namespace {

using Fd = UniqueFd;

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// `dir` joined with `name` in the form the caller gave `dir`.
std::string JoinShown(const std::string& dir, const std::string& name) {
  return dir + (NativePath(dir) == dir ? "/" : "\\") + name;
}

// Unpredictable, so another user cannot pre-create it; O_EXCL catches the rest.
std::string TempName() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string name = ".halvorn-";
  for (int i = 0; i < 4; ++i) {
    uint32_t v = rd();
    for (int j = 0; j < 8; ++j, v >>= 4) name += kHex[v & 0xf];
  }
  return name + ".tmp";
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

MaybeError MakeNative(const std::string& p, const std::string& shown) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::nullopt : MaybeError(SysError("mkdir " + shown, ENOTDIR));
  }
  const auto slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MakeNative(p.substr(0, slash), shown)) return err;
  }
  // 0777 less the umask (and any default ACL of the parent): what a new folder here gets.
  if (::mkdir(p.c_str(), 0777) == 0) return std::nullopt;
  const int err = errno;
  // Someone else may have made it meanwhile.
  if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  return SysError("mkdir " + shown, err);
}

}  // namespace

MaybeError CreateFolders(const std::string& path) {
  std::string native = NativePath(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  if (native.empty()) return SysError("mkdir " + path, ENOENT);
  return MakeNative(native, path);
}

MaybeError ReplaceFileAtomically(const std::string& dir, const std::string& name,
                                 std::string_view content) {
  const std::string shown = JoinShown(dir, name);
  // A separator or ".." would leave the folder; a NUL would cut the name short.
  if (!IsPlainName(name)) return SysError("open " + shown, EINVAL);

  Fd dfd(::open(NativePath(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return SysError("open " + dir, errno);

  // O_EXCL|O_NOFOLLOW: never reuse or follow anything already standing at the temporary name.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = TempName();
    fd = ::openat(dfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0666);
    if (fd < 0 && errno != EEXIST) return SysError("create " + JoinShown(dir, tmp), errno);
  }
  if (fd < 0) return SysError("create " + JoinShown(dir, tmp), EEXIST);
  Fd file(fd);

  auto fail = [&](Error err) -> MaybeError {
    ::unlinkat(dfd.get(), tmp.c_str(), 0);
    return err;
  };
  if (auto err = WriteAll(file.get(), content, shown)) return fail(*err);
  // The bytes must be on disk before the name points at them, or a crash could leave a stub.
  if (::fsync(file.get()) != 0) return fail(SysError("sync " + shown, errno));
  if (file.Close() != 0) return fail(SysError("close " + shown, errno));

  // rename() replaces a link standing at `name` as an entry and never follows it.
  if (::renameat(dfd.get(), tmp.c_str(), dfd.get(), name.c_str()) != 0) {
    return fail(SysError("rename " + shown, errno));
  }
  // Makes the rename itself durable. The new file is in place either way, so a folder that
  // cannot be synced (some file systems refuse) is no failure.
  ::fsync(dfd.get());
  return std::nullopt;
}

}  // namespace halvorn::platform
