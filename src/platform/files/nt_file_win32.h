#pragma once

// File access relative to an open folder handle, through ntdll: the Win32 file functions only
// take whole paths, and a whole path is looked up again, component by component, on every call.
#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform::win32 {

// One NtCreateFile call: `name` (a single component, or empty for `root` itself) opened relative
// to `root`. `disposition` and `options` are NtCreateFile's (FILE_OPEN, FILE_CREATE, …;
// FILE_DIRECTORY_FILE, FILE_OPEN_REPARSE_POINT, …); synchronous I/O is always added. `sd`, when
// given, is the security descriptor of a file or folder the call creates. `created` tells
// whether it did. Errors carry the Win32 code and read "`op`: <system message>".
struct RelativeOpen {
  HANDLE root = nullptr;
  std::wstring_view name;
  ACCESS_MASK access = 0;
  ULONG share = 0;
  ULONG disposition = 0;
  ULONG options = 0;
  PSECURITY_DESCRIPTOR sd = nullptr;
};
Result<UniqueHandle> OpenRelative(const RelativeOpen& o, const std::string& op,
                                  bool* created = nullptr);

// The attributes of the entry `name` (a plain name) inside the folder `root` as the folder lists
// it, without opening the entry.
// Where Unix symbolic links stand in for reparse points (Wine), only this view shows a link to a
// folder as one: a handle opened through the link is the target's.
Result<DWORD> EntryAttributes(HANDLE root, std::wstring_view name, const std::string& op);

// The attributes of an open file or folder, FILE_ATTRIBUTE_REPARSE_POINT included when the handle
// is a reparse point itself (opened with FILE_OPEN_REPARSE_POINT).
Result<DWORD> HandleAttributes(HANDLE h, const std::string& op);

// The attributes and the reparse tag of an open file (opened with FILE_OPEN_REPARSE_POINT: the
// tag is the file's own, 0 when it is no reparse point).
Result<FILE_ATTRIBUTE_TAG_INFO> HandleAttributeTag(HANDLE h, const std::string& op);

// Whether a reparse point stands for another name (symbolic link, junction, and the like),
// rather than being a file in its own right (cloud placeholder, deduplicated or WOF-compressed
// file): only the first kind is a link a caller could use to redirect us.
bool IsLinkReparse(DWORD attributes, DWORD tag);

// The device characteristics of the volume an open file is on (FileFsDeviceInformation).
Result<ULONG> VolumeCharacteristics(HANDLE h, const std::string& op);
// Whether those characteristics name a remote volume (a mapped share, WebDAV): its server, not
// this machine, decides what each reader gets.
bool IsRemoteVolume(ULONG characteristics);

// NtSetInformationFile, with the status turned into a Win32 error code (0 on success).
DWORD SetInformation(HANDLE h, void* info, ULONG size, int info_class);

// Clears FILE_ATTRIBUTE_READONLY of an open file (which needs FILE_WRITE_ATTRIBUTES) and leaves
// every other attribute as it is.
MaybeError ClearReadOnly(HANDLE h, DWORD attrs, const std::string& op);

// NT information classes (winternl.h names only some, and clashes with other headers).
inline constexpr int kFileRenameInformation = 10;
inline constexpr int kFileDispositionInformation = 13;
inline constexpr int kFileDispositionInformationEx = 64;
inline constexpr int kFileRenameInformationEx = 65;

// Whether a failed NtSetInformationFile means the system does not know the class or its flags
// (older Windows, Wine), as opposed to refusing the operation.
bool IsUnsupportedInformation(DWORD code);

// The codes platform::IsNotFound answers true for.
inline bool IsNotFoundCode(long code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH;
}

}  // namespace halvorn::platform::win32
