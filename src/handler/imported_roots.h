#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace halvorn::handler {

// The record of root certificates imported through this service, so that such a root never
// anchors the trust of a package the helper installs (any caller may import one). One file per
// root, named by its SHA-256 thumbprint (upper-case hex), in
// C:\ProgramData\halvorn-pm\imported-roots: a folder only the helper writes (TrustedFolder), so no
// caller can add or strike an entry.

// Records every certificate of the root certificate file `file_bytes` (any form Windows imports
// as one) that the machine does not trust yet (MachineTrustsRoot). Call before the import runs: a
// file whose certificates cannot be told is an error, and must then not be imported.
MaybeError recordImportedRoots(std::string_view file_bytes);

// Whether the root with this thumbprint was imported through this service. An error means the
// record could not be read.
Result<bool> wasImportedRoot(const std::string& thumbprint);

}  // namespace halvorn::handler
