#pragma once

#include "common/error.h"
#include "entry/flags.h"

namespace halvorn::entry {

// Runs exactly one mode: install, uninstall, service or interactive.
MaybeError Run(const Options& opts);

}  // namespace halvorn::entry
