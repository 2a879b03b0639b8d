// Callers are not identified on Windows yet: caller-named files are opened as the service.
#include "platform/held_file.h"

namespace halvorn::platform {

Result<HeldFile> HeldFile::OpenAsCaller(const std::string& path, const std::string&) {
  return Open(path);
}

}  // namespace halvorn::platform
