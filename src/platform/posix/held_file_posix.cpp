// A caller-named file held open together with its folder: removing it later never resolves the
// path again, so a folder swapped for a link meanwhile cannot redirect the removal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/held_file.h"
#include "platform/paths.h"
#include "platform/posix/syserror_posix.h"
#include "platform/posix/unique_fd_posix.h"

namespace halvorn::platform {

struct HeldFile::Handle {
  UniqueFd dir;
  UniqueFd file;
  std::string name;  // the file's name inside `dir`
};

Result<HeldFile> HeldFile::Open(const std::string& path) {
  const std::string native = NativePath(path);
  const auto slash = native.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == native.size()) {
    return SysError("open " + path, EISDIR);
  }
  auto h = std::make_unique<Handle>();
  h->name = native.substr(slash + 1);
  const std::string parent = slash == 0 ? "/" : native.substr(0, slash);
  h->dir.Reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (h->dir.get() < 0) return SysError("open " + path, errno);
  // O_NONBLOCK: a FIFO at the name must not hang the call before it is refused.
  h->file.Reset(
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
  struct stat held {
  }, now{};
  if (::fstat(h_->file.get(), &held) != 0) return SysError("remove " + path_, errno);
  // The name must still lead to the file we hold: another file put there meanwhile stays.
  if (::fstatat(h_->dir.get(), h_->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return SysError("remove " + path_, errno);
  }
  if (now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
    return Error("remove " + path_ + ": replaced since it was opened");
  }
  if (::unlinkat(h_->dir.get(), h_->name.c_str(), 0) != 0) {
    return SysError("remove " + path_, errno);
  }
  return std::nullopt;
}

}  // namespace halvorn::platform
