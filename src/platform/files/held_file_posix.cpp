// A caller-named file held open together with its folder: removing it later never resolves the
// path again, so a folder swapped for a link meanwhile cannot redirect the removal.
#include "platform/files/held_file_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/files/held_file.h"
#include "platform/files/paths.h"
#include "platform/posix/syserror_posix.h"

namespace halvorn::platform {
namespace {

// Whether the entry `name` in `dir` is still the file `fd` is open on.
bool StillNamed(int dir, const std::string& name, int fd) {
  struct stat held {
  }, now{};
  return ::fstat(fd, &held) == 0 && ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

// Overwrites the whole file with zeros and flushes it: key material must not stay readable in
// the freed blocks of a copy.
void Wipe(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  static const char kZeros[65536] = {};
  for (off_t at = 0; at < st.st_size;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(st.st_size - at, sizeof kZeros));
    const ssize_t n = ::pwrite(fd, kZeros, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
  }
  ::fsync(fd);
}

}  // namespace

HeldFile::Handle::~Handle() {
  if (!private_copy || dir.get() < 0 || file.get() < 0) return;
  if (wipe) Wipe(file.get());
  // Only while the name still leads to our copy; nobody else writes this folder anyway.
  if (StillNamed(dir.get(), name, file.get())) ::unlinkat(dir.get(), name.c_str(), 0);
}

Result<HeldFile> HeldFile::Open(const std::string& path) {
  const std::string native = NativePath(path);
  const auto slash = native.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == native.size()) {
    return SysError("open " + path, EISDIR);
  }
  auto h = std::make_unique<Handle>();
  h->name = native.substr(slash + 1);
  h->native = native;
  const std::string parent = slash == 0 ? "/" : native.substr(0, slash);
  h->dir.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (h->dir.get() < 0) return SysError("open " + path, errno);
  // O_NONBLOCK: a FIFO at the name must not hang the call before it is refused.
  h->file.reset(
      ::openat(h->dir.get(), h->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A link at the name is, to us, no file at all.
  if (h->file.get() < 0) return SysError("open " + path, errno == ELOOP ? ENOENT : errno);
  struct stat st {};
  if (::fstat(h->file.get(), &st) != 0) return SysError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");
  return HeldFile(path, std::move(h));
}

HeldFile::HeldFile(std::string path, std::unique_ptr<Handle> h)
    : path_(std::move(path)), h_(std::move(h)) {}
HeldFile::HeldFile(HeldFile&&) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&&) noexcept = default;
HeldFile::~HeldFile() = default;

MaybeError HeldFile::Remove() {
  // The name must still lead to the file we hold: another file put there meanwhile stays.
  if (!StillNamed(h_->dir.get(), h_->name, h_->file.get())) {
    return Error("remove " + path_ + ": replaced since it was opened");
  }
  // With the caller's right to delete it, not ours: a file the caller may read but not delete
  // (a folder of someone else's, a sticky one) stays.
  std::optional<posix::ScopedFsIdentity> as;
  if (h_->caller) {
    as.emplace(*h_->caller);
    if (!as->ok()) return SysError("remove " + path_, EPERM);
  }
  if (::unlinkat(h_->dir.get(), h_->name.c_str(), 0) != 0) {
    return SysError("remove " + path_, errno);
  }
  return std::nullopt;
}

}  // namespace halvorn::platform
