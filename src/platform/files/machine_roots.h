#pragma once

#include <string_view>

#include "common/error.h"

namespace halvorn::platform {

// Whether the machine already trusts the certificate `der` (DER) as a root: Windows, whether the
// local machine's "Root" store (registry, group policy and enterprise roots together) holds a
// certificate of exactly these bytes; POSIX, whether $HALVORN_PREFIX/trust/roots.pem does (no
// file: none). An error means the store could not be read.
Result<bool> MachineTrustsRoot(std::string_view der);

}  // namespace halvorn::platform
