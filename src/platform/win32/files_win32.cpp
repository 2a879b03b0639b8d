/*
 * Answers whether a file exists, reads it whole and deletes it, through the wide-character Win32
 * calls. Failures keep their system code, which is how `IsNotFound` can later tell a missing file
 * from other errors.
 */
#include <windows.h>

#include "platform/files.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {
namespace {

using win32::UniqueHandle;
using win32::Widen;

bool IsNotFoundCode(long code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH;
}

}  // namespace

FileState StatFile(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (::GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return FileState::kExists;
  }
  // Access denied, for one, gives kUnknown, so a file that cannot be examined is not reported as
  // missing.
  return IsNotFoundCode(static_cast<long>(::GetLastError())) ? FileState::kNotFound
                                                             : FileState::kUnknown;
}

bool IsNotFound(const Error& err) {
  return IsNotFoundCode(err.SysCode());
}

Result<std::string> ReadWholeFile(const std::string& path) {
  // Sharing everything lets the open succeed while another process holds the file for writing.
  UniqueHandle f(::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) return win32::LastError("open " + path);
  std::string content;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return win32::LastError("read " + path);
    // A successful read of zero bytes is the end of the file.
    if (n == 0) break;
    content.append(buf, n);
  }
  return content;
}

MaybeError RemoveFile(const std::string& path) {
  const std::wstring wpath = Widen(path);
  // DeleteFile refuses a read-only file.
  const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    // Attributes 0x21 (archive and read-only) leave 0x20; read-only alone leaves 0, and
    // FILE_ATTRIBUTE_NORMAL is the value that stands for no attributes.
    const DWORD rest = attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (!::SetFileAttributesW(wpath.c_str(), rest != 0 ? rest : FILE_ATTRIBUTE_NORMAL)) {
      return win32::LastError("remove " + path);
    }
  }
  // Also reached when the attributes could not be read, so the error reported is the deletion's
  // own.
  if (!::DeleteFileW(wpath.c_str())) return win32::LastError("remove " + path);
  return std::nullopt;
}

}  // namespace halvorn::platform
