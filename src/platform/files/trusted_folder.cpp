// The walk of TrustedFolder::Open, the same on every platform: from the drive root one component
// at a time, each opened relative to the one above and checked before the next (the steps are
// the platform's).
#include "platform/files/trusted_folder.h"

namespace halvorn::platform {
namespace {

bool IsSep(char c) {
  return c == '\\' || c == '/';
}

bool IsDrivePath(std::string_view p) {
  return p.size() >= 3 && p[1] == ':' && IsSep(p[2]) &&
         ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

// Whether a component other than "." follows position `i` of `path`.
bool HasComponentAfter(const std::string& path, size_t i) {
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !IsSep(path[j])) ++j;
    const std::string_view name(path.data() + i, j - i);
    if (!name.empty() && name != ".") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

Result<TrustedFolder> TrustedFolder::Open(const std::string& path, bool create) {
  if (!IsDrivePath(path)) return NotADrivePath(path);
  auto folder = OpenDrive(path, create);
  if (!folder.ok()) return folder;
  std::string shown = path.substr(0, 2);
  size_t i = 3;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !IsSep(path[j])) ++j;
    const std::string name = path.substr(i, j - i);
    i = j + 1;
    if (name.empty() || name == ".") continue;
    shown += "\\" + name;
    if (auto err = folder.value().Enter(name, shown, create, !HasComponentAfter(path, i))) {
      return *err;
    }
  }
  return folder;
}

}  // namespace halvorn::platform
