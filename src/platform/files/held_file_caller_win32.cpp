// Opening a caller-named file with the caller's rights: for the open only, the calling thread acts
// as the caller, through a copy of their process's token. The handle keeps the access it was
// granted; everything done with it afterwards is done as the service.
#include <windows.h>

#include <optional>

#include "platform/files/held_file.h"
#include "platform/files/held_file_win32.h"
#include "platform/files/nt_file_win32.h"
#include "platform/net/caller_token_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {

Result<HeldFile> HeldFile::OpenAsCaller(const std::string& path, const Caller& caller) {
  // Administrators and the system are not restricted.
  if (caller.privileged) return Open(path);
  const std::string op = "open " + path;
  // Not found, whatever the reason: the tool would otherwise read, with the service's rights, a
  // file this caller was never shown to be allowed to read.
  auto hidden = [&op](const Error& why) {
    return Error(op + ": " + why.Text(), ERROR_FILE_NOT_FOUND);
  };
  // A caller with no account (a Wine TCP peer nobody could name) acts as any local user.
  auto token = win32::CallerImpersonationToken(caller);
  if (!token.ok()) return hidden(token.error());
  std::optional<Result<HeldFile>> opened;
  {
    const win32::ScopedImpersonation as(token.value().get());
    if (as.error()) return hidden(*as.error());
    opened.emplace(Open(path));
  }
  Result<HeldFile>& held = *opened;
  if (held.ok()) {
    held.value().h_->caller = caller;
    return std::move(held);
  }
  // Access is checked before sharing, so a file in use is one the caller may open; and one that
  // is no regular file (no system code) was opened, so the caller may read it.
  const long code = held.error().SysCode();
  if (code == 0 || code == ERROR_SHARING_VIOLATION || win32::IsNotFoundCode(code)) {
    return std::move(held);
  }
  return hidden(held.error());
}

}  // namespace halvorn::platform
