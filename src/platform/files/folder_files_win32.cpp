/*
 * Lists and deletes files by opening relative to the folder's held handle, so the folder's path
 * serves only for messages. Listing reads directory records in batches into one buffer and keeps
 * the plain files; deleting opens the entry itself and removes it through that handle.
 */
#include <windows.h>

#include <vector>

#include "platform/files/folder_files.h"
#include "platform/files/held_file_win32.h"
#include "platform/files/nt_file_win32.h"
#include "platform/files/trusted_folder_win32.h"
#include "platform/names.h"

namespace halvorn::platform {

Result<std::vector<std::string>> ListFiles(const TrustedFolder& folder) {
  const std::string op = "list " + folder.path();
  // A listing handle of its own: the folder's handle keeps its own state untouched.
  win32::RelativeOpen o;
  // No name is set: what gets opened is the root folder itself.
  o.root = folder.handle().h.get();
  o.access = FILE_LIST_DIRECTORY;
  o.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  o.disposition = FILE_OPEN;
  o.options = FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT;
  auto dir = win32::OpenRelative(o, op);
  if (!dir.ok()) return dir.error();

  std::vector<std::string> names;
  std::vector<BYTE> buf(64 * 1024);
  // Each call continues where the last one stopped, until ERROR_NO_MORE_FILES; any other failure
  // discards the names gathered so far.
  for (;;) {
    if (!::GetFileInformationByHandleEx(dir.value().get(), FileIdBothDirectoryInfo, buf.data(),
                                        static_cast<DWORD>(buf.size()))) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      return win32::WinError(op, err);
    }
    // Records vary in length: NextEntryOffset counts bytes from the start of the current record,
    // and 0 marks the last one of the batch.
    for (size_t at = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.data() + at);
      // Folders and reparse points of any kind are none of the helper's files.
      const DWORD skip = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
      if ((e->FileAttributes & skip) == 0) {
        // FileNameLength counts bytes, and the length rather than a terminator bounds the name: 10
        // bytes make 5 wide characters.
        names.push_back(
            win32::Narrow(std::wstring_view(e->FileName, e->FileNameLength / sizeof(wchar_t))));
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
  return names;
}

MaybeError RemoveFile(const TrustedFolder& folder, const std::string& name) {
  const std::string op = "remove " + folder.path() + "\\" + name;
  if (!IsPlainName(name)) return win32::WinError(op, ERROR_INVALID_NAME);
  win32::RelativeOpen o;
  o.root = folder.handle().h.get();
  const std::wstring wide = win32::Widen(name);
  o.name = wide;
  o.access = FILE_READ_ATTRIBUTES;
  o.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  o.disposition = FILE_OPEN;
  // The entry itself: a link is removed, not followed.
  o.options = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
  auto file = win32::OpenRelative(o, op);
  if (!file.ok()) {
    if (win32::IsNotFoundCode(file.error().SysCode())) return std::nullopt;
    return file.error();
  }
  return win32::DeleteThrough(file.value().get(), op);
}

}  // namespace halvorn::platform
