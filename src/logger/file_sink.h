#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "logger/logger.h"

namespace halvorn::logger {

// Where the service mode's structured log goes: nobody reads a service's standard error.
struct LogFileOptions {
  std::string folder;  // a folder only SYSTEM and administrators may open (made so when needed)
  std::string name = "halvorn-pm.log";
  uint64_t max_bytes = 1 << 20;  // rotated by size: 4 files of 1 MiB
  int files = 4;
};
LogFileOptions DefaultLogFile();  // C:\ProgramData\halvorn-pm\logs\halvorn-pm.log

// Installs the structured log as Init does, but writing to the file `options` names. A record
// the file does not take goes to standard error. When the file cannot be opened, nothing changes
// and the error is returned.
MaybeError InitWithFile(bool debug, const LogFileOptions& options);

}  // namespace halvorn::logger
