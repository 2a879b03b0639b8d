#include "winsvc/install_location.h"

#include "platform/process/replaceable.h"

namespace halvorn::winsvc {

MaybeError checkInstallLocation(const std::string& exe) {
  auto changeable = platform::OrdinaryUsersCanChange(exe);
  if (!changeable.ok()) return Error::Wrap("install", changeable.error());
  if (changeable.value()) return Error("install: " + exe + " can be changed by ordinary users");
  return std::nullopt;
}

}  // namespace halvorn::winsvc
