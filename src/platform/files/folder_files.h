#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "platform/files/trusted_folder.h"

namespace halvorn::platform {

// The names of the regular files directly inside `folder`, listed through its open handle (no
// folders, no links: what a listing shows as a link is not one of the helper's files).
Result<std::vector<std::string>> ListFiles(const TrustedFolder& folder);

// Deletes the file `name` (a plain name, IsPlainName) directly inside `folder`, relative to its
// open handle; a link at the name is removed as an entry, never followed. A file already gone is
// no error.
MaybeError RemoveFile(const TrustedFolder& folder, const std::string& name);

}  // namespace halvorn::platform
