/*
 * Supplies the fixed list of privilege names the helper keeps.
 */
#include "platform/process/privileges.h"

namespace halvorn::platform {

std::vector<std::string> HelperPrivileges() {
  return {"SeChangeNotifyPrivilege", "SeImpersonatePrivilege", "SeCreateGlobalPrivilege"};
}

}  // namespace halvorn::platform
