#pragma once

#include <string>

#include "common/error.h"

namespace halvorn::platform {

// Paths are given as the caller has them (a Windows path on POSIX goes through NativePath) and
// errors name them in that same form.

enum class FileState { kExists, kNotFound, kUnknown };

// A status query: kNotFound only for "does not exist" answers (file, path or network path not
// found); any other failure, e.g. access denied, is kUnknown. A folder counts as existing.
FileState StatFile(const std::string& path);

// Whether an error of StatFile, TrustedFolder or HeldFile means the file does not exist.
bool IsNotFound(const Error& err);

}  // namespace halvorn::platform
