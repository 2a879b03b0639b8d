#pragma once

#include <cstdint>

#include "platform/files/held_file.h"

namespace halvorn::platform {

// Where and within what bounds a private copy for a tool is made: one rule for both platforms'
// copying code.
struct CopyRule {
  const char* folder;
  const char* suffix;
  uint64_t limit;
  uint64_t spare;  // free space the copy must leave on the folder's volume
  bool wipe;       // overwritten before removal: key material
};

inline constexpr char kPackageCopyFolder[] = "C:\\ProgramData\\halvorn-pm\\packages";
inline constexpr char kToolCopyFolder[] = "C:\\ProgramData\\halvorn-pm\\copies";

// An installer package for msiexec.
inline constexpr CopyRule kPackageCopy{kPackageCopyFolder, ".msi", kMaxPackageBytes,
                                       kPackageSpareBytes, false};
// A caller's file for a tool that reads it by name.
constexpr CopyRule ToolFileCopy(bool wipe) {
  return {kToolCopyFolder, "", kMaxToolFileBytes, 0, wipe};
}
// The empty stand-in for a name that is no regular file.
inline constexpr CopyRule kEmptyCopy{kToolCopyFolder, "", 0, 0, false};

}  // namespace halvorn::platform
