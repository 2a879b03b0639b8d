#include <aclapi.h>
#include <windows.h>

#include <filesystem>

#include "platform/files/nt_file_win32.h"
#include "platform/process/replaceable.h"
#include "platform/win32/machine_sids_win32.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {
namespace {

// What would let a user change the program, by where the entry stands.
// The file: write it, delete it, or change its access list or owner.
constexpr ACCESS_MASK kFileRights = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC |
                                    WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// Its folder: besides, add a file (a DLL loaded in place of a system one) or a folder
// ("halvorn-pm.exe.local" redirects DLL loads), or delete or rename what is inside.
constexpr ACCESS_MASK kFolderRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                      DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL;
// Folders above: rename or delete them or what is inside, or change their access list. Adding
// entries is not enough (every user may create folders in C:\).
constexpr ACCESS_MASK kAboveRights =
    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

struct LocalSd {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~LocalSd() { ::LocalFree(sd); }
};

Result<bool> Changeable(const std::filesystem::path& p, ACCESS_MASK rights) {
  const std::string shown = win32::Narrow(p.native());
  // The entry itself, a link included: a link is refused, not followed.
  win32::UniqueHandle h(
      ::CreateFileW(p.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return win32::LastError("open " + shown);
  auto tag = win32::HandleAttributeTag(h.get(), "attributes of " + shown);
  if (!tag.ok()) return tag.error();
  if (win32::IsLinkReparse(tag.value().FileAttributes, tag.value().ReparseTag)) return true;

  PSID owner = nullptr;
  PACL dacl = nullptr;
  LocalSd sd;
  const DWORD err = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &sd.sd);
  if (err != ERROR_SUCCESS) return win32::WinError("access list of " + shown, err);
  // The owner may always rewrite the access list.
  if (owner == nullptr || !win32::IsMachineAccount(owner)) return true;
  if (dacl == nullptr) return true;  // no list: everyone has every right
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
      return win32::LastError("access list of " + shown);
    }
    if ((ace->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // for what is created below only
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & rights) == 0) continue;
    auto* sid = const_cast<DWORD*>(&allowed->SidStart);
    if (!win32::IsMachineAccount(sid)) return true;
  }
  return false;
}

}  // namespace

Result<bool> OrdinaryUsersCanChange(const std::string& path) {
  std::filesystem::path p(win32::Widen(path));
  ACCESS_MASK rights = kFileRights;
  for (;;) {
    auto changeable = Changeable(p, rights);
    if (!changeable.ok() || changeable.value()) return changeable;
    const auto parent = p.parent_path();
    if (parent == p || parent.empty()) return false;
    rights = rights == kFileRights ? kFolderRights : kAboveRights;
    p = parent;
  }
}

}  // namespace halvorn::platform
