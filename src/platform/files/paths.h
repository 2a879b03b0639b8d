#pragma once

#include <string>
#include <string_view>

namespace halvorn::platform {

// Where a Windows path ("C:\…", "\\.\pipe\…") lives on this machine. On Windows the path itself;
// on POSIX the stand-in inside the machine prefix ($HALVORN_PREFIX, default /var/lib/halvorn-pm).
// Any other path is native and returned as it is.
std::string NativePath(std::string_view windows_path);

// The machine prefix (POSIX only; empty on Windows).
std::string MachinePrefix();

}  // namespace halvorn::platform
