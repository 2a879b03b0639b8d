/*
 * Writes text straight to descriptors 1 and 2, going on after partial or interrupted writes.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace halvorn::platform {
namespace {
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other error, or a write of zero bytes, drops the rest without a report.
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void WriteStderr(std::string_view text) {
  WriteAll(2, text);
}
void WriteStdout(std::string_view text) {
  WriteAll(1, text);
}

}  // namespace halvorn::platform
