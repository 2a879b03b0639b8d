#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "platform/service/service_manager.h"
#include "platform/service/service_settings.h"

namespace halvorn::winsvc {

// The required-privileges list (platform::HelperPrivileges), an unrestricted service SID, and
// recovery: restart after 5 s, 30 s and 60 s, the count reset after a day, also after an exit with
// a service-specific error.
platform::ServiceSettings serviceSettings();

// Gives the service just registered serviceSettings(). A setting the system does not know is a
// warning on standard error ("warning: service setting not supported here: <name>"); any other
// failure deletes the service again, as a failed description does.
MaybeError configureService(platform::ServiceManager& scm, const std::string& name);

}  // namespace halvorn::winsvc
