#include "winsvc/winsvc.h"

namespace halvorn::winsvc {

// Service support is not built yet; refuse clearly rather than pretend.
MaybeError Install() { return Error("install: service installation is not available yet"); }
MaybeError Uninstall() { return Error("uninstall: service removal is not available yet"); }
MaybeError RunAsService() { return Error("service mode is not available yet"); }

}  // namespace halvorn::winsvc
