/*
 * Turns a drive path or pipe name into a path below the machine prefix, with the rest cleaned of
 * dots and doubled separators first. The prefix is read from the environment on each call.
 */
#include <cstdlib>
#include <vector>

#include "platform/files/paths.h"

namespace halvorn::platform {

std::string MachinePrefix() {
  const char* p = std::getenv("HALVORN_PREFIX");
  return p != nullptr && *p != '\0' ? p : "/var/lib/halvorn-pm";
}

namespace {
// Splits on both separators and resolves "." and ".." without leaving the root.
std::string NormaliseRest(std::string_view rest) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = rest.size();
    const auto part = rest.substr(i, j - i);
    if (part == "..") {
      // At the root ".." is simply dropped, so "C:\..\..\a" becomes /drive_c/a below the prefix.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  return out;
}
}  // namespace

std::string NativePath(std::string_view path) {
  const auto prefix = MachinePrefix();
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    std::string out = prefix;
    out += "/drive_";
    // Setting bit 0x20 lowers an ASCII letter ('C' 0x43 to 'c' 0x63), so C: and c: share one
    // folder.
    out += static_cast<char>(path[0] | 0x20);
    out += NormaliseRest(path.substr(2));
    return out;
  }
  constexpr std::string_view kPipe = "\\\\.\\pipe\\";
  if (path.substr(0, kPipe.size()) == kPipe) {
    return prefix + "/pipe" + NormaliseRest(path.substr(kPipe.size()));
  }
  return std::string(path);
}

}  // namespace halvorn::platform
