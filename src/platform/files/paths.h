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

// The helper's log files (its own structured log in service mode, and msiexec's logs), in a
// folder only SYSTEM and administrators may open.
inline constexpr char kLogFolder[] = "C:\\ProgramData\\halvorn-pm\\logs";
// Where Windows Error Reporting writes the helper's crash dumps (the MSI's LocalDumps setting);
// SYSTEM and administrators only, for a dump holds whatever a call had in memory.
inline constexpr char kDumpFolder[] = "C:\\ProgramData\\halvorn-pm\\dumps";

}  // namespace halvorn::platform
