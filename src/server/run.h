#pragma once

#include <memory>

#include "common/context.h"

namespace halvorn::server {

// Opens the pipe and the TCP port and serves both until `ctx` ends, then stops gracefully. Fails
// only when a listener cannot be opened.
MaybeError Run(std::shared_ptr<const Context> ctx);

}  // namespace halvorn::server
