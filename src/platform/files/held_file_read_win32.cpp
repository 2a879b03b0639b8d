// The held bytes read through the held handle, never by the name again.
#include <windows.h>

#include <algorithm>

#include "platform/files/held_file.h"
#include "platform/files/held_file_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {

Result<std::string> HeldFile::ReadAll(size_t max_bytes) const {
  const std::string op = "read " + path_;
  if (!h_ || !h_->h.valid()) return win32::WinError(op, ERROR_INVALID_HANDLE);
  std::string data;
  std::string buf(65536, '\0');
  for (ULONGLONG at = 0;;) {
    // One byte past the limit tells a longer file; nothing beyond that is read.
    const size_t want = std::min(buf.size(), max_bytes + 1 - data.size());
    // An explicit offset: the handle's own file position is nobody's business here.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    if (!::ReadFile(h_->h.get(), buf.data(), static_cast<DWORD>(want), &n, &where)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) return data;
      return win32::WinError(op, err);
    }
    if (n == 0) return data;
    data.append(buf.data(), n);
    if (data.size() > max_bytes) {
      return Error(op + ": larger than " + std::to_string(max_bytes) + " bytes");
    }
    at += n;
  }
}

}  // namespace halvorn::platform
