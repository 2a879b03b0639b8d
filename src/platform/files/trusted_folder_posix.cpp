// Folders the helper uses on its own account, opened with an openat chain from the drive folder
// of the machine prefix: no component is ever looked up by path again once checked.
#include "platform/files/trusted_folder_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/paths.h"
#include "platform/files/safe_replace_posix.h"
#include "platform/names.h"
#include "platform/posix/syserror_posix.h"
#include "platform/posix/unique_fd_posix.h"

namespace halvorn::platform {

namespace {

constexpr mode_t kFolderMode = 0755;

// Only root and the helper's own account may own what the helper trusts.
bool TrustedOwner(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

Error Untrusted(const std::string& shown, const std::string& why) {
  return Error("untrusted folder " + shown + ": " + why);
}

// Opens `name` below `parent` as a folder without following a link, creating it when asked.
Result<UniqueFd> OpenComponent(int parent, const std::string& name, const std::string& shown,
                               bool create) {
  for (;;) {
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) return fd;
    const int err = errno;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return Untrusted(shown, "is a link");
      if (!S_ISDIR(st.st_mode)) return SysError("open " + shown, ENOTDIR);
    }
    if (err != ENOENT || !create) return SysError("open " + shown, err);
    // Our own mode, not the umask's: Users may read and list, nobody else may write.
    if (::mkdirat(parent, name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return SysError("mkdir " + shown, errno);
    }
    fd.reset(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) continue;  // replaced meanwhile: look again
    struct stat made {};
    if (::fstat(fd.get(), &made) == 0 && made.st_uid == ::geteuid() &&
        ::fchmod(fd.get(), kFolderMode) != 0) {
      return SysError("chmod " + shown, errno);
    }
    return fd;
  }
}

}  // namespace

Error TrustedFolder::NotADrivePath(const std::string& path) {
  return SysError("open " + path, EINVAL);
}

Result<TrustedFolder> TrustedFolder::OpenDrive(const std::string& path, bool create) {
  // The drive itself is the machine's, set up by whoever set up the prefix.
  const std::string drive = path.substr(0, 2) + "\\";
  const std::string drive_native = NativePath(drive);
  // A machine prefix without this drive yet gets it, as a fresh prefix does.
  if (create && ::mkdir(drive_native.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    return SysError("mkdir " + drive, errno);
  }
  UniqueFd dir(::open(drive_native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return SysError("open " + drive, errno);
  auto h = std::make_unique<Handle>();
  h->fd = std::move(dir);
  return TrustedFolder(path, std::move(h));
}

MaybeError TrustedFolder::Enter(const std::string& name, const std::string& shown, bool create,
                                bool /*last*/) {
  if (name == "..") return SysError("open " + shown, EINVAL);
  auto next = OpenComponent(h_->fd.get(), name, shown, create);
  if (!next.ok()) return next.error();
  struct stat st {};
  if (::fstat(next.value().get(), &st) != 0) return SysError("stat " + shown, errno);
  if (!TrustedOwner(st.st_uid)) {
    return Untrusted(shown, "owned by uid " + std::to_string(st.st_uid));
  }
  h_->fd = std::move(next.value());
  return std::nullopt;
}

Result<TrustedFolder> TrustedFolder::OpenPrivate(const std::string& path) {
  auto folder = Open(path, true);
  if (!folder.ok()) return folder;
  if (::fchmod(folder.value().h_->fd.get(), 0700) != 0) return SysError("chmod " + path, errno);
  return folder;
}

TrustedFolder::TrustedFolder(std::string path, std::unique_ptr<Handle> h)
    : path_(std::move(path)), h_(std::move(h)) {}
TrustedFolder::TrustedFolder(TrustedFolder&&) noexcept = default;
TrustedFolder& TrustedFolder::operator=(TrustedFolder&&) noexcept = default;
TrustedFolder::~TrustedFolder() = default;

MaybeError TrustedFolder::Replace(const std::string& name, std::string_view content) const {
  if (!IsPlainName(name)) return SysError("open " + path_ + "\\" + name, EINVAL);
  return posix::ReplaceAt(h_->fd.get(), path_ + "\\" + name, name, content);
}

Result<std::string> TrustedFolder::ReadFile(const std::string& name, size_t limit) const {
  const std::string shown = path_ + "\\" + name;
  if (!IsPlainName(name)) return SysError("open " + shown, EINVAL);
  // O_NONBLOCK: a FIFO planted at the name must not hang the call before it is refused.
  UniqueFd fd(::openat(h_->fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // A link at the name is, to us, no file at all.
    return SysError("open " + shown, errno == ELOOP ? ENOENT : errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat " + shown, errno);
  if (S_ISDIR(st.st_mode)) return SysError("read " + shown, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("read " + shown + ": not a regular file");
  // Planted by a user who may create files here: not the machine's file.
  if (!TrustedOwner(st.st_uid)) return SysError("open " + shown, ENOENT);
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read " + shown, errno);
    if (n == 0) return content;
    if (content.size() + static_cast<size_t>(n) > limit) {
      return Error("read " + shown + ": larger than " + std::to_string(limit) + " bytes");
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace halvorn::platform
