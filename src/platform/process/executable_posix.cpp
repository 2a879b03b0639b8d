/*
 * Reads the link /proc/self/exe into a buffer that doubles until the target fits.
 */
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/posix/syserror_posix.h"
#include "platform/process/executable.h"

namespace halvorn::platform {

Result<std::string> ExecutablePath() {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return SysError("readlink /proc/self/exe", errno);
    // readlink cuts a long target silently, so 256 bytes in a 256-byte buffer means another try
    // with 512.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace halvorn::platform
