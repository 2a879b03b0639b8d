#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/nt_file_win32.h"
#include "platform/files/trusted_folder.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {

struct TrustedFolder::Handle {
  win32::UniqueHandle h;
};

namespace win32 {

// The access list for a folder the helper creates on the way to one of its own, made from the
// list `dacl` it inherited: every entry kept, but without the right to create files or folders
// for anyone other than SYSTEM, Administrators, TrustedInstaller, the helper's own account and
// CREATOR OWNER. Absent when no entry gives anyone else such a right: the folder then keeps
// inheriting as it is. The entries become explicit, for a list that must be set protected.
Result<std::optional<std::vector<BYTE>>> WithoutUserCreateRights(const ACL* dacl);

// NtSetInformationFile as RenameOver uses it; tests stand in for the system.
using SetInformationFn = std::function<DWORD(HANDLE h, void* info, ULONG size, int info_class)>;

// Renames the open file `tmp` over `name` in `folder`, relative to the folder's handle, replacing
// whatever entry stands there (never followed), a read-only file and one that others hold open
// included: with POSIX semantics where the system and the file system know them, else as a plain
// replacing rename. Answers the Win32 error (0 on success).
DWORD RenameOver(HANDLE tmp, HANDLE folder, const std::wstring& name, const std::string& shown,
                 const SetInformationFn& set = SetInformation);

}  // namespace win32
}  // namespace halvorn::platform
