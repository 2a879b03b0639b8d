/*
 * Carries out the log's file steps on Windows, with opens made relative to the folder's handle
 * through OpenRelative. OpenCurrent stores the handle and the starting size_, which Append then
 * advances. MoveEntry opens an entry for DELETE and renames it through that handle, after Rotate
 * has closed the current log.
 */
#include <windows.h>
#include <winternl.h>

#include "platform/files/log_file.h"
#include "platform/files/trusted_folder_win32.h"

namespace halvorn::platform {

using win32::UniqueHandle;
using win32::Widen;

struct RotatingLogFile::File {
  UniqueHandle h;
};

RotatingLogFile::RotatingLogFile(TrustedFolder folder, std::string name, uint64_t max_bytes,
                                 int files)
    : folder_(std::move(folder)), name_(std::move(name)), max_bytes_(max_bytes), files_(files) {}

RotatingLogFile::~RotatingLogFile() = default;

void RotatingLogFile::CloseCurrent() {
  file_.reset();
}

MaybeError RotatingLogFile::OpenCurrent() {
  const std::string shown = folder_.path() + "\\" + name_;
  // RelativeOpen holds just a view of the name, so this string must live until OpenRelative
  // returns.
  const std::wstring wname = Widen(name_);
  win32::RelativeOpen o;
  o.root = folder_.handle().h.get();
  o.name = wname;
  // Appending only; readers (an administrator's editor) may look meanwhile.
  o.access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  // Without FILE_SHARE_WRITE nobody else can open the log for writing while it is held. A reader
  // must itself share write access, since this handle has append access.
  o.share = FILE_SHARE_READ | FILE_SHARE_DELETE;
  // Opens the existing log or creates an empty one, and does not truncate.
  o.disposition = FILE_OPEN_IF;
  o.options = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
  auto f = win32::OpenRelative(o, "open " + shown);
  if (!f.ok()) return f.error();
  // FILE_OPEN_REPARSE_POINT opened the entry itself, so a link shows its own attributes here, not
  // its target's.
  auto attrs = win32::HandleAttributes(f.value().get(), "stat " + shown);
  if (!attrs.ok()) return attrs.error();
  // A link at the name would send the log elsewhere.
  if ((attrs.value() & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Error("open " + shown + ": is a link");
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(f.value().get(), &size)) return win32::LastError("stat " + shown);
  // An existing log goes on from its present length, so the size limit holds across restarts.
  size_ = static_cast<uint64_t>(size.QuadPart);
  file_ = std::make_unique<File>(File{std::move(f.value())});
  return std::nullopt;
}

// The handle has FILE_APPEND_DATA without FILE_WRITE_DATA, so the system puts each write at the
// end of the file and no offset is kept here.
MaybeError RotatingLogFile::Append(std::string_view record) {
  const std::string shown = folder_.path() + "\\" + name_;
  if (!file_) return Error("write " + shown + ": not open");
  while (!record.empty()) {
    DWORD n = 0;
    if (!::WriteFile(file_->h.get(), record.data(), static_cast<DWORD>(record.size()), &n,
                     nullptr)) {
      return win32::LastError("write " + shown);
    }
    size_ += n;
    record.remove_prefix(n);
  }
  return std::nullopt;
}

MaybeError RotatingLogFile::MoveEntry(const std::string& from, const std::string& to) {
  const std::string shown = folder_.path() + "\\" + from;
  const std::wstring wfrom = Widen(from);
  win32::RelativeOpen o;
  o.root = folder_.handle().h.get();
  o.name = wfrom;
  // Renaming through a handle needs DELETE access. The open fails if another program holds the
  // file without sharing deletion, and Rotate then stops with that error.
  o.access = DELETE | SYNCHRONIZE;
  o.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  o.disposition = FILE_OPEN;
  // The entry itself, a link included, is moved; nothing is followed.
  o.options = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
  auto f = win32::OpenRelative(o, "open " + shown);
  if (!f.ok()) {
    const auto code = f.error().SysCode();
    // A gap in the numbered files is normal until enough rotations have taken place.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return f.error();
  }
  const DWORD err = win32::RenameOver(f.value().get(), folder_.handle().h.get(), Widen(to), shown);
  if (err != ERROR_SUCCESS) return win32::WinError("rename " + shown, err);
  return std::nullopt;
}

}  // namespace halvorn::platform
