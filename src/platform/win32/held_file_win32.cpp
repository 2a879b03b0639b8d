// A caller-named file opened once and held: removing it later goes through the open handle, so a
// parent folder swapped for a junction meanwhile cannot redirect the removal.
#include <windows.h>

#include "platform/held_file.h"
#include "platform/win32/held_file_win32.h"
#include "platform/win32/nt_file_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {

Result<HeldFile> HeldFile::Open(const std::string& path) {
  // Sharing read and delete but not write: nobody changes the file while we hold it, and a tool
  // may still read it (PowerShell opens with read sharing only, which a DELETE handle of ours
  // would refuse, so DELETE access is asked for only in Remove). FILE_FLAG_OPEN_REPARSE_POINT: a
  // link at the name is opened as itself, and refused below.
  win32::UniqueHandle h(
      ::CreateFileW(win32::Widen(path).c_str(), FILE_READ_ATTRIBUTES | FILE_READ_DATA,
                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return win32::LastError("open " + path);
  auto attrs = win32::HandleAttributes(h.get(), "stat " + path);
  if (!attrs.ok()) return attrs.error();
  // A link at the name is, to us, no file at all.
  if ((attrs.value() & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return win32::WinError("open " + path, ERROR_FILE_NOT_FOUND);
  }
  if ((attrs.value() & FILE_ATTRIBUTE_DIRECTORY) != 0 || ::GetFileType(h.get()) != FILE_TYPE_DISK) {
    return Error("open " + path + ": not a regular file");
  }
  auto held = std::make_unique<Handle>();
  held->h = std::move(h);
  return HeldFile(path, std::move(held));
}

HeldFile::HeldFile(std::string path, std::unique_ptr<Handle> h)
    : path_(std::move(path)), h_(std::move(h)) {}
HeldFile::HeldFile(HeldFile&&) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&&) noexcept = default;
HeldFile::~HeldFile() = default;

MaybeError HeldFile::Remove() {
  const std::string op = "remove " + path_;
  if (!h_ || !h_->h.valid()) return win32::WinError(op, ERROR_INVALID_HANDLE);
  // The held file itself, reopened for DELETE: the path is never resolved again.
  win32::RelativeOpen o;
  o.root = h_->h.get();
  o.access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  o.share = FILE_SHARE_READ | FILE_SHARE_DELETE;
  o.disposition = FILE_OPEN;
  o.options = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
  auto del = win32::OpenRelative(o, op);
  if (!del.ok()) return del.error();

  FILE_DISPOSITION_INFO_EX ex{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                              FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  DWORD err = win32::SetInformation(del.value().get(), &ex, sizeof ex,
                                    win32::kFileDispositionInformationEx);
  if (win32::IsUnsupportedInformation(err)) {
    // Older systems and Wine: the plain class refuses a read-only file, so that goes first.
    auto attrs = win32::HandleAttributes(del.value().get(), "stat " + path_);
    if (!attrs.ok()) return attrs.error();
    if (auto clear = win32::ClearReadOnly(del.value().get(), attrs.value(), op)) return clear;
    FILE_DISPOSITION_INFO plain{TRUE};
    err = win32::SetInformation(del.value().get(), &plain, sizeof plain,
                                win32::kFileDispositionInformation);
  }
  if (err != ERROR_SUCCESS) return win32::WinError(op, err);
  // Without POSIX semantics the name goes when the last handle closes: ours, now.
  del.value().reset();
  h_->h.reset();
  return std::nullopt;
}

}  // namespace halvorn::platform
