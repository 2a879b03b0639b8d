// Folders the helper uses on its own account, opened one component at a time from the drive root,
// each relative to the handle of the one above: no component is looked up by path again once
// checked, so a junction or a folder swapped in afterwards cannot steer the helper.
#include <windows.h>
//
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/files/nt_file_win32.h"
#include "platform/files/trusted_folder_win32.h"
#include "platform/names.h"
#include "platform/net/caller_win32.h"
#include "platform/win32/machine_sids_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {

namespace {

using win32::Narrow;
using win32::UniqueHandle;
using win32::Widen;

// SYSTEM and Administrators full control, Users read and execute, handed down to everything
// below; protected, so nothing a user could grant on a parent reaches in.
constexpr wchar_t kFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// SYSTEM and Administrators only: copies of callers' files, which no other user may read.
constexpr wchar_t kPrivateSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// A scanner or the VPN agent may hold the old file open for a moment.
constexpr auto kReplaceRetry = std::chrono::seconds(2);
constexpr auto kRetryPause = std::chrono::milliseconds(50);
constexpr DWORD kReadChunk = 64 * 1024;
// What lets a user put something into a folder: a file, or a folder the user would then own.
constexpr ACCESS_MASK kCreateRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

Error Untrusted(const std::string& shown, const std::string& why) {
  return Error("untrusted folder " + shown + ": " + why);
}

struct LocalSd {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~LocalSd() { ::LocalFree(sd); }
};

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unreadable owner";
  std::string out = Narrow(text);
  ::LocalFree(text);
  return out;
}

// SYSTEM for the service; a folder it owns itself is as safe as one owned by SYSTEM (the POSIX
// stand-in trusts its own user alike).
bool IsTrustedOwner(PSID sid) {
  return win32::IsMachineAccount(sid);
}

// Whoever owns a folder can change what is inside it at any time: only the machine's own
// accounts may own a folder we trust.
MaybeError CheckOwner(HANDLE h, const std::string& shown) {
  PSID owner = nullptr;
  LocalSd sd;
  const DWORD err = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                      nullptr, nullptr, nullptr, &sd.sd);
  if (err != ERROR_SUCCESS) return win32::WinError("owner of " + shown, err);
  if (owner == nullptr || !IsTrustedOwner(owner)) {
    return Untrusted(shown, "owned by " + (owner == nullptr ? "nobody" : SidText(owner)));
  }
  return std::nullopt;
}

// Opens the component `name` below `parent` as a folder, creating it with our own rights when
// asked; a reparse point there (a junction a user planted) is opened as itself and refused.
Result<UniqueHandle> OpenComponent(HANDLE parent, const std::wstring& name,
                                   const std::string& shown, bool create, PSECURITY_DESCRIPTOR sd,
                                   bool* created = nullptr) {
  win32::RelativeOpen o;
  o.root = parent;
  o.name = name;
  // Creating or renaming below a handle is checked against the folder's rights, not the
  // handle's: traversing and reading the owner is all the handle needs.
  o.access = FILE_TRAVERSE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL;
  o.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  o.disposition = create ? FILE_OPEN_IF : FILE_OPEN;
  o.options = FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT;
  o.sd = sd;
  auto h = win32::OpenRelative(o, "open " + shown, created);
  if (!h.ok()) {
    // A link to a file fails as "not a folder": say what it is.
    auto entry = win32::EntryAttributes(parent, name, "stat " + shown);
    if (entry.ok() && (entry.value() & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return Untrusted(shown, "is a link");
    }
    return h.error();
  }
  auto own = win32::HandleAttributes(h.value().get(), "stat " + shown);
  if (!own.ok()) return own.error();
  // The handle shows a reparse point on Windows; the entry as listed shows a Unix link under
  // Wine, where the handle is already the link's target.
  auto entry = win32::EntryAttributes(parent, name, "stat " + shown);
  if (!entry.ok()) return entry.error();
  if (((own.value() | entry.value()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Untrusted(shown, "is a link");
  }
  return h;
}

// Whether `path` names another component after position `i`.
// A folder created on the way to ours (C:\ProgramData\Cisco on the way to its VPN profile
// folder) inherits what its parent hands down, so that what the vendor installs below it later
// gets the entries it would have had from ProgramData. Only the ordinary users' create rights are
// taken out, which ProgramData hands down: nobody may plant a folder in it before the vendor does.
MaybeError KeepUsersOut(HANDLE dir, const std::string& shown) {
  PACL dacl = nullptr;
  LocalSd sd;
  DWORD err = ::GetSecurityInfo(dir, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &dacl, nullptr, &sd.sd);
  if (err != ERROR_SUCCESS) return win32::WinError("rights of " + shown, err);
  auto kept = win32::WithoutUserCreateRights(dacl);
  if (!kept.ok()) return Error::Wrap("rights of " + shown, kept.error());
  if (!kept.value()) return std::nullopt;
  win32::RelativeOpen o;
  o.root = dir;
  o.access = WRITE_DAC | READ_CONTROL;
  o.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  o.disposition = FILE_OPEN;
  o.options = FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT;
  auto dac = win32::OpenRelative(o, "open " + shown);
  if (!dac.ok()) return dac.error();
  // Protected: left open to inheritance, the parent's create rights would come back.
  err = ::SetSecurityInfo(dac.value().get(), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, reinterpret_cast<PACL>(kept.value()->data()), nullptr);
  if (err != ERROR_SUCCESS) return win32::WinError("protect " + shown, err);
  return std::nullopt;
}

// Unpredictable, so nobody can make it first; FILE_CREATE catches the rest.
std::wstring TempName() {
  return Widen(RandomName(".halvorn-", ".tmp"));
}

MaybeError WriteAll(HANDLE f, std::string_view data, const std::string& shown) {
  while (!data.empty()) {
    const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(f, data.data(), chunk, &n, nullptr)) return win32::LastError("write " + shown);
    data.remove_prefix(n);
  }
  return std::nullopt;
}

// FILE_RENAME_INFO with the target name relative to `folder`.
std::vector<char> RenameInfo(HANDLE folder, const std::wstring& name, DWORD flags) {
  std::vector<char> buf(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = flags;  // for the plain class only its first byte counts: ReplaceIfExists
  info->RootDirectory = folder;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
  return buf;
}

// The old file's read-only attribute would make the plain rename fail: cleared through a handle
// to the entry itself (FILE_OPEN_REPARSE_POINT), opened relative to the folder.
MaybeError ClearTargetReadOnly(HANDLE folder, const std::wstring& name, const std::string& shown) {
  win32::RelativeOpen o;
  o.root = folder;
  o.name = name;
  o.access = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  o.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  o.disposition = FILE_OPEN;
  o.options = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
  auto target = win32::OpenRelative(o, "open " + shown);
  if (!target.ok()) {
    return win32::IsNotFoundCode(target.error().SysCode()) ? std::nullopt
                                                           : MaybeError(target.error());
  }
  auto attrs = win32::HandleAttributes(target.value().get(), "stat " + shown);
  if (!attrs.ok()) return attrs.error();
  return win32::ClearReadOnly(target.value().get(), attrs.value(), "replace " + shown);
}

}  // namespace

Result<std::optional<std::vector<BYTE>>> win32::WithoutUserCreateRights(const ACL* dacl) {
  if (dacl == nullptr) return std::optional<std::vector<BYTE>>();
  // Generic rights in an entry stand for these; mapped first, so that the create rights inside
  // GENERIC_WRITE or GENERIC_ALL are found too.
  GENERIC_MAPPING file_rights{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                              FILE_ALL_ACCESS};
  std::vector<std::vector<BYTE>> aces;
  bool changed = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(const_cast<ACL*>(dacl), i, &raw)) return win32::LastError("read entry");
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    std::vector<BYTE> ace(static_cast<const BYTE*>(raw),
                          static_cast<const BYTE*>(raw) + header->AceSize);
    auto* copy = reinterpret_cast<ACE_HEADER*>(ace.data());
    copy->AceFlags &= static_cast<BYTE>(~INHERITED_ACE);  // explicit once the list is protected
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace.data());
      PSID sid = &allowed->SidStart;
      // Rights on this folder, or handed down to folders below it; entries for files only
      // (object-inherit and inherit-only) create nothing.
      const bool reaches_folders = (header->AceFlags & INHERIT_ONLY_ACE) == 0 ||
                                   (header->AceFlags & CONTAINER_INHERIT_ACE) != 0;
      const bool machine = IsTrustedOwner(sid) || ::IsWellKnownSid(sid, WinCreatorOwnerSid);
      ACCESS_MASK mask = allowed->Mask;
      ::MapGenericMask(&mask, &file_rights);
      if (!machine && reaches_folders && (mask & kCreateRights) != 0) {
        changed = true;
        allowed->Mask = mask & ~kCreateRights;
        if (allowed->Mask == 0) continue;
      }
    }
    aces.push_back(std::move(ace));
  }
  if (!changed) return std::optional<std::vector<BYTE>>();
  DWORD size = sizeof(ACL);
  for (const auto& a : aces) size += static_cast<DWORD>(a.size());
  std::vector<BYTE> out(size);
  auto* acl = reinterpret_cast<ACL*>(out.data());
  if (!::InitializeAcl(acl, size, dacl->AclRevision)) return win32::LastError("make list");
  for (auto& a : aces) {
    if (!::AddAce(acl, dacl->AclRevision, MAXDWORD, a.data(), static_cast<DWORD>(a.size()))) {
      return win32::LastError("make list");
    }
  }
  return std::optional<std::vector<BYTE>>(std::move(out));
}

DWORD win32::RenameOver(HANDLE tmp, HANDLE folder, const std::wstring& name,
                        const std::string& shown, const SetInformationFn& set) {
  // POSIX semantics replace a file that others hold open (with delete sharing, as the VPN agent
  // and scanners open it): the old file lives on for them, unnamed, until they close it. Without
  // them the rename fails for as long as the old file is open.
  constexpr DWORD kPosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS (Windows 10 1607)
  constexpr DWORD kIgnoreReadOnly = 0x40;  // FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE (1809)
  const auto ex = [&](DWORD flags) {
    auto info = RenameInfo(folder, name, FILE_RENAME_FLAG_REPLACE_IF_EXISTS | flags);
    return set(tmp, info.data(), static_cast<ULONG>(info.size()), kFileRenameInformationEx);
  };
  DWORD err = ex(kPosixSemantics | kIgnoreReadOnly);
  if (!IsUnsupportedInformation(err)) return err;
  // Systems that know the class but not every flag, and file systems without POSIX semantics,
  // refuse the flags; a read-only old file is then made writable first.
  if (auto clear = ClearTargetReadOnly(folder, name, shown)) {
    return static_cast<DWORD>(clear->SysCode() != 0 ? clear->SysCode() : ERROR_ACCESS_DENIED);
  }
  err = ex(kPosixSemantics);
  if (!IsUnsupportedInformation(err)) return err;
  // Older systems and Wine know only the plain class.
  auto plain = RenameInfo(folder, name, TRUE);
  return set(tmp, plain.data(), static_cast<ULONG>(plain.size()), kFileRenameInformation);
}

namespace {

void DeleteOpenFile(HANDLE h) {
  FILE_DISPOSITION_INFO info{TRUE};
  win32::SetInformation(h, &info, sizeof info, win32::kFileDispositionInformation);
}

}  // namespace

Error TrustedFolder::NotADrivePath(const std::string& path) {
  return win32::WinError("open " + path, ERROR_BAD_PATHNAME);
}

Result<TrustedFolder> TrustedFolder::OpenDrive(const std::string& path, bool create) {
  // The drive root itself is the machine's.
  const std::string drive = path.substr(0, 2) + "\\";
  UniqueHandle dir(::CreateFileW((L"\\\\?\\" + Widen(drive)).c_str(),
                                 FILE_TRAVERSE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.valid()) return win32::LastError("open " + drive);
  auto h = std::make_unique<Handle>();
  h->h = std::move(dir);
  return TrustedFolder(path, std::move(h));
}

MaybeError TrustedFolder::Enter(const std::string& name, const std::string& shown, bool create,
                                bool last) {
  if (!IsPlainName(name)) return win32::WinError("open " + shown, ERROR_INVALID_NAME);
  // Only the folder itself gets our protected rights; those on the way inherit (KeepUsersOut).
  LocalSd folder_sd;
  if (create && last &&
      !::ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1,
                                                              &folder_sd.sd, nullptr)) {
    return win32::LastError("security descriptor");
  }
  bool created = false;
  auto next = OpenComponent(h_->h.get(), Widen(name), shown, create, folder_sd.sd, &created);
  if (!next.ok()) return next.error();
  if (auto err = CheckOwner(next.value().get(), shown)) return *err;
  if (created && !last) {
    if (auto err = KeepUsersOut(next.value().get(), shown)) return *err;
  }
  h_->h = std::move(next.value());
  return std::nullopt;
}

Result<TrustedFolder> TrustedFolder::OpenPrivate(const std::string& path) {
  auto folder = Open(path, true);
  if (!folder.ok()) return folder;
  // Set on every open, not only on creation: whoever made the folder first, no user reads in it.
  win32::RelativeOpen o;
  o.root = folder.value().h_->h.get();
  o.access = WRITE_DAC | READ_CONTROL;
  o.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  o.disposition = FILE_OPEN;
  o.options = FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT;
  auto dac = win32::OpenRelative(o, "open " + path);
  if (!dac.ok()) return dac.error();
  LocalSd sd;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateSddl, SDDL_REVISION_1, &sd.sd,
                                                              nullptr)) {
    return win32::LastError("security descriptor");
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd.sd, &present, &dacl, &defaulted)) {
    return win32::LastError("security descriptor");
  }
  const DWORD err =
      ::SetSecurityInfo(dac.value().get(), SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, dacl, nullptr);
  if (err != ERROR_SUCCESS) return win32::WinError("protect " + path, err);
  return folder;
}

TrustedFolder::TrustedFolder(std::string path, std::unique_ptr<Handle> h)
    : path_(std::move(path)), h_(std::move(h)) {}
TrustedFolder::TrustedFolder(TrustedFolder&&) noexcept = default;
TrustedFolder& TrustedFolder::operator=(TrustedFolder&&) noexcept = default;
TrustedFolder::~TrustedFolder() = default;

MaybeError TrustedFolder::Replace(const std::string& name, std::string_view content) const {
  const std::string shown = path_ + "\\" + name;
  if (!IsPlainName(name)) return win32::WinError("open " + shown, ERROR_INVALID_NAME);
  const HANDLE folder = h_->h.get();

  // Created new, relative to the folder, never through anything standing at the name. No
  // security descriptor: the file gets what the folder hands down.
  UniqueHandle tmp;
  for (int attempt = 0; attempt < 16 && !tmp.valid(); ++attempt) {
    const std::wstring tmp_name = TempName();
    win32::RelativeOpen o;
    o.root = folder;
    o.name = tmp_name;
    o.access = GENERIC_WRITE | DELETE;
    o.disposition = FILE_CREATE;
    o.options = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
    auto made = win32::OpenRelative(o, "create " + path_ + "\\" + Narrow(tmp_name));
    if (made.ok()) {
      tmp = std::move(made.value());
    } else if (made.error().SysCode() != ERROR_FILE_EXISTS &&
               made.error().SysCode() != ERROR_ALREADY_EXISTS) {
      return made.error();
    }
  }
  if (!tmp.valid()) return win32::WinError("create " + shown, ERROR_FILE_EXISTS);

  auto fail = [&](Error e) -> MaybeError {
    DeleteOpenFile(tmp.get());
    return e;
  };
  if (auto e = WriteAll(tmp.get(), content, shown)) return fail(*e);
  // The bytes must be on disk before the name points at them, or a crash could leave a stub.
  if (!::FlushFileBuffers(tmp.get())) return fail(win32::LastError("sync " + shown));

  const std::wstring wname = Widen(name);
  const auto deadline = std::chrono::steady_clock::now() + kReplaceRetry;
  for (;;) {
    const DWORD err = win32::RenameOver(tmp.get(), folder, wname, shown);
    if (err == ERROR_SUCCESS) return std::nullopt;
    const bool busy = err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED;
    if (!busy || std::chrono::steady_clock::now() >= deadline) {
      return fail(win32::WinError("rename " + shown, err));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

Result<std::string> TrustedFolder::ReadFile(const std::string& name, size_t limit) const {
  const std::string shown = path_ + "\\" + name;
  if (!IsPlainName(name)) return win32::WinError("open " + shown, ERROR_INVALID_NAME);
  win32::RelativeOpen o;
  o.root = h_->h.get();
  const std::wstring wname = Widen(name);
  o.name = wname;
  o.access = FILE_READ_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL;
  o.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  o.disposition = FILE_OPEN;
  o.options = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
  auto f = win32::OpenRelative(o, "open " + shown);
  if (!f.ok()) return f.error();
  auto attrs = win32::HandleAttributes(f.value().get(), "stat " + shown);
  if (!attrs.ok()) return attrs.error();
  // A link at the name is, to us, no file at all.
  if ((attrs.value() & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return win32::WinError("open " + shown, ERROR_FILE_NOT_FOUND);
  }
  if (::GetFileType(f.value().get()) != FILE_TYPE_DISK) {
    return Error("read " + shown + ": not a regular file");
  }
  // Planted by a user who may create files here: not the machine's file.
  if (CheckOwner(f.value().get(), shown)) {
    return win32::WinError("open " + shown, ERROR_FILE_NOT_FOUND);
  }
  std::string content;
  std::vector<char> buf(kReadChunk);
  for (;;) {
    // One byte past the limit tells a longer file; nothing beyond that is read.
    const size_t want = std::min<size_t>(kReadChunk, limit + 1 - content.size());
    DWORD n = 0;
    if (!::ReadFile(f.value().get(), buf.data(), static_cast<DWORD>(want), &n, nullptr)) {
      return win32::LastError("read " + shown);
    }
    if (n == 0) return content;
    content.append(buf.data(), n);
    if (content.size() > limit) {
      return Error("read " + shown + ": larger than " + std::to_string(limit) + " bytes");
    }
  }
}

}  // namespace halvorn::platform
