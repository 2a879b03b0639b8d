/*
 * Puts the caller's path back wherever a tool's text names its private copy.
 */
#include "platform/files/held_file.h"

namespace halvorn::platform {

std::string ToolCopy::Unmask(std::string text, const std::string& caller_path) const {
  if (path.empty()) return text;
  // The search resumes behind the inserted path, so a caller's path that contains the copy's is
  // not replaced again without end.
  for (size_t at = text.find(path); at != std::string::npos;
       at = text.find(path, at + caller_path.size())) {
    text.replace(at, path.size(), caller_path);
  }
  return text;
}

}  // namespace halvorn::platform
