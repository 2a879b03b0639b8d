// A caller-named file held open together with its folder: removing it later never resolves the
// path again, so a folder swapped for a link meanwhile cannot redirect the removal.
#include "platform/posix/held_file_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include "platform/held_file.h"
#include "platform/paths.h"
#include "platform/posix/syserror_posix.h"
#include "platform/trusted_folder.h"

namespace halvorn::platform {
namespace {

constexpr char kPackageFolder[] = "C:\\ProgramData\\halvorn-pm\\packages";

// Unpredictable, so that no two calls share a copy and nobody can guess one ahead.
std::string CopyName() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string name;
  for (int i = 0; i < 4; ++i) {
    uint32_t v = rd();
    for (int j = 0; j < 8; ++j, v >>= 4) name += kHex[v & 0xf];
  }
  return name + ".msi";
}

// The whole content of an open file, read from its start.
Result<std::string> ReadAll(int fd, const std::string& shown) {
  std::string data;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read " + shown, errno);
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

HeldFile::Handle::~Handle() {
  if (!private_copy || dir.get() < 0 || file.get() < 0) return;
  // Only while the name still leads to our copy; nobody else writes this folder anyway.
  struct stat held {
  }, now{};
  if (::fstat(file.get(), &held) == 0 &&
      ::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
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

Result<std::string> HeldFile::PinForTool() {
  // The caller may rewrite a file it owns at any time, so the tool gets bytes only we can write.
  auto bytes = platform::ReadAll(h_->file.get(), path_);
  if (!bytes.ok()) return bytes.error();
  auto folder = TrustedFolder::Open(kPackageFolder, true);
  if (!folder.ok()) return Error::Wrap("copy " + path_, folder.error());
  const std::string name = CopyName();
  if (auto err = folder.value().ReplaceFile(name, bytes.value())) {
    return Error::Wrap("copy " + path_, *err);
  }
  const std::string copy_path = std::string(kPackageFolder) + "\\" + name;
  auto copy = Open(copy_path);
  if (!copy.ok()) return Error::Wrap("copy " + path_, copy.error());
  copy.value().h_->private_copy = true;
  h_ = std::move(copy.value().h_);
  return copy_path;
}

}  // namespace halvorn::platform
