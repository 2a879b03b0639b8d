#pragma once

#include "managedconfig/config.h"

namespace halvorn::managedconfig {

// The machine policy, read from the registry at most once per 60 seconds. Never fails: a policy
// that cannot be read is logged and answered as the empty policy.
Config Get();

}  // namespace halvorn::managedconfig
