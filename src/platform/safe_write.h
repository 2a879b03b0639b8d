#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace halvorn::platform {

// Paths are given as the caller has them (a Windows path on POSIX goes through NativePath) and
// errors name them in that same form.

// Creates the folder `path` and every missing folder above it, each with the rights it inherits
// from its parent. Folders that already exist are left as they are.
MaybeError CreateFolders(const std::string& path);

// Replaces the file `name` directly inside the existing folder `dir` with `content`, byte for byte.
// A privileged writer must not be steerable by whoever can write to the folder, so:
//  - the new content goes to a fresh file under an unpredictable temporary name, created
//    exclusively and without following links, then flushed and renamed over `name`; a reader or
//    a crash sees the old file or the whole new one, never a part;
//  - whatever stands at `name` is never followed: on POSIX a symbolic or hard link there is
//    replaced as a directory entry; on Windows a reparse point there is refused; either way its
//    target is never opened or written;
//  - the result is an ordinary file with the rights new files get in `dir`.
// `name` must be a plain file name: no separator, no NUL, not "." or "..". (Win32: open with
// FILE_FLAG_OPEN_REPARSE_POINT and CREATE_NEW, FlushFileBuffers, MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, on "\\?\" paths so that device names such
// as CON.xml stay plain files.)
MaybeError ReplaceFileAtomically(const std::string& dir, const std::string& name,
                                 std::string_view content);

}  // namespace halvorn::platform
