#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace halvorn::platform {

// The privileges the helper keeps; every other is removed from its token (least privilege), and
// the service is registered with only these. Why each:
//  - SeChangeNotifyPrivilege: bypass traverse checking; paths below folders the service may not
//    list are reached through it.
//  - SeImpersonatePrivilege: files a caller names are opened as that caller (impersonating a
//    copy of the caller's token).
//  - SeCreateGlobalPrivilege: named objects in the global namespace.
// No tool the helper runs needs another: msiexec hands the install to the Windows Installer
// service, which holds its own privileges; netsh, net and sc ask their services; PowerShell's
// certificate cmdlets and icacls change stores and access lists that Local System may change by
// their access lists alone. The tools inherit the reduced token.
std::vector<std::string> HelperPrivileges();

// Removes from this process's token every privilege not named in `keep` (Windows:
// SE_PRIVILEGE_REMOVED, which nothing can undo for the token's life; the children it starts get
// the reduced token). The service manager already gives the service only its required privileges;
// this reduces an interactive run, started from an administrator's full token, the same way.
// POSIX: nothing is changed (the stand-in runs as root, whose capabilities its tools rely on).
MaybeError RemovePrivilegesExcept(const std::vector<std::string>& keep);

}  // namespace halvorn::platform
