/*
 * Tells a missing path from one whose state cannot be learned, by an attribute query and the Win32
 * error code it leaves.
 */
#include <windows.h>

#include "platform/files/files.h"
#include "platform/files/nt_file_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {
namespace {

using win32::Widen;

}  // namespace

FileState StatFile(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // The attributes themselves go unread: success alone means the path exists.
  if (::GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return FileState::kExists;
  }
  return win32::IsNotFoundCode(static_cast<long>(::GetLastError())) ? FileState::kNotFound
                                                                    : FileState::kUnknown;
}

bool IsNotFound(const Error& err) {
  return win32::IsNotFoundCode(err.SysCode());
}

}  // namespace halvorn::platform
