// Private copies of held files for tools. The caller may rewrite a file it owns, or swap a folder
// on its path for a link, at any time: a tool running as root is only ever handed bytes that no
// one else can change or choose, in a folder only root may enter.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/files/copy_rule.h"
#include "platform/files/held_file.h"
#include "platform/files/held_file_posix.h"
#include "platform/files/paths.h"
#include "platform/files/trusted_folder.h"
#include "platform/files/trusted_folder_posix.h"
#include "platform/names.h"
#include "platform/posix/syserror_posix.h"

namespace halvorn::platform {
namespace {

Error TooLarge(const std::string& shown) {
  return SysError("copy " + shown, EFBIG);
}

MaybeError WriteAll(int fd, const char* data, size_t size, const std::string& shown) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("copy " + shown, errno);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return std::nullopt;
}

// A new private file holding the bytes of `src` (-1: none), never more than the copy's limit.
// The answered handle deletes the copy on every way out, this function's failures included.
Result<std::pair<std::unique_ptr<HeldFile::Handle>, std::string>> MakeCopy(int src,
                                                                           const std::string& shown,
                                                                           const CopyRule& rule) {
  uint64_t size = 0;
  if (src >= 0) {
    struct stat st {};
    if (::fstat(src, &st) != 0) return SysError("stat " + shown, errno);
    size = static_cast<uint64_t>(st.st_size);
    // Before anything is read or written: a sparse terabyte costs nothing to name.
    if (size > rule.limit) return TooLarge(shown);
  }
  auto folder = TrustedFolder::OpenPrivate(rule.folder);
  if (!folder.ok()) return Error::Wrap("copy " + shown, folder.error());
  const int dir = folder.value().handle().fd.get();
  if (rule.spare > 0) {
    struct statvfs vfs {};
    if (::fstatvfs(dir, &vfs) != 0) return SysError("copy " + shown, errno);
    const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (size + rule.spare > free_bytes) return TooLarge(shown);
  }
  auto h = std::make_unique<HeldFile::Handle>();
  h->dir.reset(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (h->dir.get() < 0) return SysError("copy " + shown, errno);
  // O_EXCL|O_NOFOLLOW: never reuse or follow anything already standing at the name.
  for (int attempt = 0; attempt < 16 && h->file.get() < 0; ++attempt) {
    h->name = RandomName("", rule.suffix);
    h->file.reset(
        ::openat(dir, h->name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (h->file.get() < 0 && errno != EEXIST) return SysError("copy " + shown, errno);
  }
  if (h->file.get() < 0) return SysError("copy " + shown, EEXIST);
  h->private_copy = true;
  h->wipe = rule.wipe;
  const std::string path = std::string(rule.folder) + "\\" + h->name;
  h->native = NativePath(path);

  // One byte past the limit tells a file that grew meanwhile; nothing beyond it is read.
  char buf[65536];
  for (uint64_t at = 0; src >= 0;) {
    const uint64_t want = std::min<uint64_t>(sizeof buf, rule.limit + 1 - at);
    const ssize_t n = ::pread(src, buf, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read " + shown, errno);
    if (n == 0) break;
    at += static_cast<uint64_t>(n);
    if (at > rule.limit) return TooLarge(shown);
    if (auto err = WriteAll(h->file.get(), buf, static_cast<size_t>(n), shown)) return *err;
  }
  return std::make_pair(std::move(h), path);
}

}  // namespace

bool IsTooLarge(const Error& err) {
  return err.SysCode() == EFBIG;
}

Result<std::string> HeldFile::PinForTool() {
  auto copy = MakeCopy(h_->file.get(), path_, kPackageCopy);
  if (!copy.ok()) return copy.error();
  h_ = std::move(copy.value().first);
  return copy.value().second;
}

Result<ToolCopy> HeldFile::CopyForTool(bool wipe) const {
  auto copy = MakeCopy(h_->file.get(), path_, ToolFileCopy(wipe));
  if (!copy.ok()) return copy.error();
  return ToolCopy{HeldFile(path_, std::move(copy.value().first)), copy.value().second};
}

Result<ToolCopy> HeldFile::EmptyCopyForTool(const std::string& path) {
  auto copy = MakeCopy(-1, path, kEmptyCopy);
  if (!copy.ok()) return copy.error();
  return ToolCopy{HeldFile(path, std::move(copy.value().first)), copy.value().second};
}

}  // namespace halvorn::platform
