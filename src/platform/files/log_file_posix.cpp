/*
 * Carries out the log's file steps with POSIX calls made relative to the folder's descriptor.
 * OpenCurrent sets both the open file and size_, Append keeps size_ in step with what was written,
 * and MoveEntry renames entries while the file is closed for rotation.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/log_file.h"
#include "platform/files/trusted_folder_posix.h"
#include "platform/posix/syserror_posix.h"

namespace halvorn::platform {

struct RotatingLogFile::File {
  UniqueFd fd;
};

RotatingLogFile::RotatingLogFile(TrustedFolder folder, std::string name, uint64_t max_bytes,
                                 int files)
    : folder_(std::move(folder)), name_(std::move(name)), max_bytes_(max_bytes), files_(files) {}

// Defined here because destroying file_ needs the complete File type.
RotatingLogFile::~RotatingLogFile() = default;

void RotatingLogFile::CloseCurrent() {
  file_.reset();
}

MaybeError RotatingLogFile::OpenCurrent() {
  const std::string shown = folder_.path() + "\\" + name_;
  const int dir = folder_.handle().fd.get();
  // Never through a link planted at the name.
  UniqueFd fd(::openat(dir, name_.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return SysError("open " + shown, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat " + shown, errno);
  // O_NOFOLLOW stops links alone, so other kinds of file are refused here. O_NONBLOCK keeps the
  // open from waiting on a FIFO that has no reader.
  if (!S_ISREG(st.st_mode)) return Error("open " + shown + ": not a regular file");
  // An existing log is continued, so its present length counts towards the limit.
  size_ = static_cast<uint64_t>(st.st_size);
  file_ = std::make_unique<File>(File{std::move(fd)});
  return std::nullopt;
}

MaybeError RotatingLogFile::Append(std::string_view record) {
  if (!file_) return Error("write " + folder_.path() + "\\" + name_ + ": not open");
  while (!record.empty()) {
    const ssize_t n = ::write(file_->fd.get(), record.data(), record.size());
    // A signal came before any byte was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write " + folder_.path() + "\\" + name_, errno);
    size_ += static_cast<uint64_t>(n);
    // A write may take fewer bytes than asked; the loop goes on with the rest.
    record.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

// ENOENT is normal while the log is young: on the first of its rotations with three files there is
// no name.1 yet.
MaybeError RotatingLogFile::MoveEntry(const std::string& from, const std::string& to) {
  const int dir = folder_.handle().fd.get();
  // renameat moves the entry itself, a link included, and never follows one.
  if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0 && errno != ENOENT) {
    return SysError("rename " + folder_.path() + "\\" + from, errno);
  }
  return std::nullopt;
}

}  // namespace halvorn::platform
