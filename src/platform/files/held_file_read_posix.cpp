// The held bytes read through the held descriptor, never by the name again.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/files/held_file.h"
#include "platform/files/held_file_posix.h"
#include "platform/posix/syserror_posix.h"

namespace halvorn::platform {

Result<std::string> HeldFile::ReadAll(size_t max_bytes) const {
  const std::string op = "read " + path_;
  if (!h_ || h_->file.get() < 0) return SysError(op, EBADF);
  std::string data;
  char buf[65536];
  for (off_t at = 0;;) {
    // One byte past the limit tells a longer file; nothing beyond that is read.
    const size_t want = std::min(sizeof buf, max_bytes + 1 - data.size());
    const ssize_t n = ::pread(h_->file.get(), buf, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError(op, errno);
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > max_bytes) {
      return Error(op + ": larger than " + std::to_string(max_bytes) + " bytes");
    }
    at += n;
  }
}

}  // namespace halvorn::platform
