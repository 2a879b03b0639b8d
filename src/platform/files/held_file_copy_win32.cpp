// Private copies of held files for tools. A tool running as SYSTEM is only ever handed bytes that
// no user can change or choose, in a folder only SYSTEM and Administrators may enter: the caller's
// own folders may be swapped for junctions while it runs, and PowerShell reads "[" and "]" in a
// path as wildcards.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/files/copy_rule.h"
#include "platform/files/held_file.h"
#include "platform/files/held_file_win32.h"
#include "platform/files/nt_file_win32.h"
#include "platform/files/trusted_folder.h"
#include "platform/files/trusted_folder_win32.h"
#include "platform/names.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {
namespace {

constexpr DWORD kChunk = 64 * 1024;

Error TooLarge(const std::string& shown) {
  return win32::WinError("copy " + shown, ERROR_FILE_TOO_LARGE);
}

// A new private file holding the bytes of `src` (null: none), never more than the copy's limit,
// held for reading only. The answered handle deletes the copy on every way out, this function's
// failures included.
Result<std::pair<std::unique_ptr<HeldFile::Handle>, std::string>> MakeCopy(HANDLE src,
                                                                           const std::string& shown,
                                                                           const CopyRule& rule) {
  uint64_t size = 0;
  if (src != nullptr) {
    LARGE_INTEGER li{};
    if (!::GetFileSizeEx(src, &li)) return win32::LastError("stat " + shown);
    size = static_cast<uint64_t>(li.QuadPart);
    // Before anything is read or written: a sparse terabyte costs nothing to name.
    if (size > rule.limit) return TooLarge(shown);
  }
  auto folder = TrustedFolder::OpenPrivate(rule.folder);
  if (!folder.ok()) return Error::Wrap("copy " + shown, folder.error());
  if (rule.spare > 0) {
    ULARGE_INTEGER free_bytes{};
    if (!::GetDiskFreeSpaceExW(win32::Widen(std::string(rule.folder) + "\\").c_str(), &free_bytes,
                               nullptr, nullptr)) {
      return win32::LastError("copy " + shown);
    }
    if (size + rule.spare > free_bytes.QuadPart) return TooLarge(shown);
  }
  // Created new relative to the folder, never through anything standing at the name; the rights
  // are the folder's (SYSTEM and Administrators only).
  win32::UniqueHandle out;
  std::string name;
  for (int attempt = 0; attempt < 16 && !out.valid(); ++attempt) {
    name = RandomName("", rule.suffix);
    const std::wstring wname = win32::Widen(name);
    win32::RelativeOpen o;
    o.root = folder.value().handle().h.get();
    o.name = wname;
    o.access = FILE_WRITE_DATA | FILE_READ_ATTRIBUTES;
    o.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    o.disposition = FILE_CREATE;
    o.options = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
    auto made = win32::OpenRelative(o, "copy " + shown);
    if (made.ok()) {
      out = std::move(made.value());
    } else if (made.error().SysCode() != ERROR_FILE_EXISTS &&
               made.error().SysCode() != ERROR_ALREADY_EXISTS) {
      return made.error();
    }
  }
  if (!out.valid()) return win32::WinError("copy " + shown, ERROR_FILE_EXISTS);
  auto h = std::make_unique<HeldFile::Handle>();
  // Held for reading only: a tool that shares reading only (PowerShell) can still open it.
  win32::RelativeOpen r;
  r.root = out.get();
  r.access = FILE_READ_DATA | FILE_READ_ATTRIBUTES;
  r.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  r.disposition = FILE_OPEN;
  r.options = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
  auto reader = win32::OpenRelative(r, "copy " + shown);
  if (!reader.ok()) {
    (void)win32::DeleteThrough(out.get(), "copy " + shown);
    return reader.error();
  }
  h->h = std::move(reader.value());
  h->private_copy = true;
  h->wipe = rule.wipe;

  // One byte past the limit tells a file that grew meanwhile; nothing beyond it is read. Read at
  // explicit offsets: the held handle's own file position is left alone.
  std::string buf(kChunk, '\0');
  for (uint64_t at = 0; src != nullptr;) {
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(kChunk, rule.limit + 1 - at));
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    if (!::ReadFile(src, buf.data(), want, &n, &ov)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return win32::LastError("read " + shown);
    }
    if (n == 0) break;
    at += n;
    if (at > rule.limit) return TooLarge(shown);
    for (DWORD done = 0; done < n;) {
      DWORD wrote = 0;
      if (!::WriteFile(out.get(), buf.data() + done, n - done, &wrote, nullptr) || wrote == 0) {
        return win32::LastError("copy " + shown);
      }
      done += wrote;
    }
  }
  return std::make_pair(std::move(h), std::string(rule.folder) + "\\" + name);
}

}  // namespace

bool IsTooLarge(const Error& err) {
  return err.SysCode() == ERROR_FILE_TOO_LARGE;
}

Result<std::string> HeldFile::PinForTool() {
  if (!h_ || !h_->h.valid()) return win32::WinError("pin " + path_, ERROR_INVALID_HANDLE);
  auto copy = MakeCopy(h_->h.get(), path_, kPackageCopy);
  if (!copy.ok()) return copy.error();
  h_ = std::move(copy.value().first);
  return copy.value().second;
}

Result<ToolCopy> HeldFile::CopyForTool(bool wipe) const {
  if (!h_ || !h_->h.valid()) return win32::WinError("copy " + path_, ERROR_INVALID_HANDLE);
  auto copy = MakeCopy(h_->h.get(), path_, ToolFileCopy(wipe));
  if (!copy.ok()) return copy.error();
  return ToolCopy{HeldFile(path_, std::move(copy.value().first)), copy.value().second};
}

Result<ToolCopy> HeldFile::EmptyCopyForTool(const std::string& path) {
  auto copy = MakeCopy(nullptr, path, kEmptyCopy);
  if (!copy.ok()) return copy.error();
  return ToolCopy{HeldFile(path, std::move(copy.value().first)), copy.value().second};
}

}  // namespace halvorn::platform
