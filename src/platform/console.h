#pragma once

#include <string_view>

namespace halvorn::platform {

// Writes all of `text` to standard error with as few system calls as possible (one, normally),
// bypassing any stream buffering.
void WriteStderr(std::string_view text);
// The same for standard output.
void WriteStdout(std::string_view text);

}  // namespace halvorn::platform
