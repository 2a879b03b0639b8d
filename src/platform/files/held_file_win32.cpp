// A caller-named file opened once and held: removing it later goes through the open handle, so a
// parent folder swapped for a junction meanwhile cannot redirect the removal.
#include "platform/files/held_file_win32.h"

#include <windows.h>

#include <algorithm>

#include "platform/files/held_file.h"
#include "platform/files/nt_file_win32.h"
#include "platform/net/caller_token_win32.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {
namespace win32 {

MaybeError DeleteThrough(HANDLE h, const std::string& op) {
  RelativeOpen o;
  o.root = h;
  o.access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  o.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  o.disposition = FILE_OPEN;
  o.options = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
  auto del = OpenRelative(o, op);
  if (!del.ok()) return del.error();

  FILE_DISPOSITION_INFO_EX ex{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                              FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  DWORD err = SetInformation(del.value().get(), &ex, sizeof ex, kFileDispositionInformationEx);
  if (IsUnsupportedInformation(err)) {
    // Older systems and Wine: the plain class refuses a read-only file, so that goes first.
    auto attrs = HandleAttributes(del.value().get(), op);
    if (!attrs.ok()) return attrs.error();
    if (auto clear = ClearReadOnly(del.value().get(), attrs.value(), op)) return clear;
    FILE_DISPOSITION_INFO plain{TRUE};
    err = SetInformation(del.value().get(), &plain, sizeof plain, kFileDispositionInformation);
  }
  if (err != ERROR_SUCCESS) return WinError(op, err);
  return std::nullopt;
}

}  // namespace win32

namespace {

// Overwrites the whole file with zeros and flushes it: key material must not stay readable in
// the freed clusters of a copy.
void Wipe(HANDLE h) {
  win32::RelativeOpen o;
  o.root = h;
  o.access = FILE_WRITE_DATA | FILE_READ_ATTRIBUTES;
  o.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  o.disposition = FILE_OPEN;
  o.options = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
  auto w = win32::OpenRelative(o, "wipe");
  LARGE_INTEGER size{};
  if (!w.ok() || !::GetFileSizeEx(w.value().get(), &size)) return;
  static const char kZeros[65536] = {};
  for (LONGLONG at = 0; at < size.QuadPart;) {
    const DWORD want = static_cast<DWORD>(std::min<LONGLONG>(size.QuadPart - at, sizeof kZeros));
    DWORD n = 0;
    if (!::WriteFile(w.value().get(), kZeros, want, &n, nullptr) || n == 0) return;
    at += n;
  }
  ::FlushFileBuffers(w.value().get());
}

}  // namespace

HeldFile::Handle::~Handle() {
  if (!private_copy || !h.valid()) return;
  if (wipe) Wipe(h.get());
  (void)win32::DeleteThrough(h.get(), "remove copy");
}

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
  // A mapped share or WebDAV folder resolves through the caller's mappings; its server could
  // serve the check one set of bytes and the tool another. Not a local file, so none at all.
  auto device = win32::VolumeCharacteristics(h.get(), "stat " + path);
  if (!device.ok()) return device.error();
  if (win32::IsRemoteVolume(device.value())) {
    return win32::WinError("open " + path, ERROR_FILE_NOT_FOUND);
  }
  auto info = win32::HandleAttributeTag(h.get(), "stat " + path);
  if (!info.ok()) return info.error();
  // A link at the name is, to us, no file at all.
  if (win32::IsLinkReparse(info.value().FileAttributes, info.value().ReparseTag)) {
    return win32::WinError("open " + path, ERROR_FILE_NOT_FOUND);
  }
  if ((info.value().FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      ::GetFileType(h.get()) != FILE_TYPE_DISK) {
    return Error("open " + path + ": not a regular file");
  }
  if ((info.value().FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A placeholder, deduplicated or compressed file: opened again through the handle, this time
    // letting its file-system filter serve the content.
    win32::RelativeOpen o;
    o.root = h.get();
    o.access = FILE_READ_ATTRIBUTES | FILE_READ_DATA;
    o.share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    o.disposition = FILE_OPEN;
    o.options = FILE_NON_DIRECTORY_FILE;
    auto content = win32::OpenRelative(o, "open " + path);
    if (!content.ok()) return content.error();
    h = std::move(content.value());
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
  if (h_->caller) {
    // DELETE is asked for while acting as the caller: a file the caller may read but not delete
    // stays where it is.
    auto token = win32::CallerImpersonationToken(*h_->caller);
    if (!token.ok()) return Error::Wrap(op, token.error());
    const win32::ScopedImpersonation as(token.value().get());
    if (as.error()) return Error::Wrap(op, *as.error());
    if (auto err = win32::DeleteThrough(h_->h.get(), op)) return err;
  } else if (auto err = win32::DeleteThrough(h_->h.get(), op)) {
    return err;
  }
  // Without POSIX semantics the name goes when the last handle closes: ours, now.
  h_->h.reset();
  return std::nullopt;
}

}  // namespace halvorn::platform
