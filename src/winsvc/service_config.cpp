#include "winsvc/service_config.h"

#include "platform/console.h"
#include "platform/process/privileges.h"

namespace halvorn::winsvc {

using std::chrono::milliseconds;
using std::chrono::seconds;

platform::ServiceSettings serviceSettings() {
  platform::ServiceSettings s;
  s.required_privileges = platform::HelperPrivileges();
  s.own_sid = true;
  s.restart_after = {milliseconds(5000), milliseconds(30000), milliseconds(60000)};
  s.reset_after = seconds(86400);
  s.restart_on_error_exit = true;
  return s;
}

MaybeError configureService(platform::ServiceManager& scm, const std::string& name) {
  std::vector<std::string> unsupported;
  if (auto err = platform::ApplyServiceSettings(name, serviceSettings(), &unsupported)) {
    // Nothing stays registered without its limits.
    if (auto service = scm.OpenService(name); service.ok()) {
      (void)service.value()->MarkForDeletion();
    }
    return err;
  }
  for (const auto& what : unsupported) {
    platform::WriteStderr("warning: service setting not supported here: " + what + "\n");
  }
  return std::nullopt;
}

}  // namespace halvorn::winsvc
