#pragma once

#include <memory>

#include "common/context.h"
#include "common/start_progress.h"

namespace halvorn::server {

// Opens the pipe and the TCP port and serves both until `ctx` ends, then stops gracefully. Fails
// only when a listener cannot be opened. `progress` hears of a wait for the port and of the
// moment both endpoints are open.
MaybeError Run(std::shared_ptr<const Context> ctx, const StartProgress& progress = {});

}  // namespace halvorn::server
