// Any request path through the intake check and the POSIX drive mapping. A path the intake
// accepts maps into its drive's folder inside the machine prefix and names there what Windows
// names by it (separators, "." and ".." resolved the Windows way, never above the drive root),
// and it never names a DOS device, which Windows would open in place of a file on the drive;
// a path the mapping would take elsewhere is refused; and the decision does not depend on how
// the path spells what both platforms read alike (either separator, either case of the drive).
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "handler/winpath.h"
#include "platform/files/paths.h"

namespace {

using halvorn::fuzz::Show;
using halvorn::handler::isAbsoluteLocalPath;
using halvorn::handler::joinWindowsPath;
using halvorn::platform::NativePath;

constexpr char kPrefix[] = "/fuzz/prefix";

// Whether `rest` is "" or "/name/name…" with no empty, "." or ".." name.
bool CleanTail(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest[0] != '/') return false;
  rest.remove_prefix(1);
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Whether Windows opens a device, not a file, by this path: its last name, cut at the first dot
// and without trailing blanks, is a DOS device name in any case (CON, PRN, AUX, NUL, COM or LPT
// with a digit, the superscripts of ISO 8859-1 included, CONIN$, CONOUT$). Documented in
// "Naming Files, Paths, and Namespaces"; GetFullPathNameW answers "\\.\NAME" for it.
bool NamesDosDevice(std::string_view path) {
  std::string_view name = path.substr(path.find_last_of("\\/") + 1);
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string upper(name);
  for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == device) return true;
  }
  if (upper.substr(0, 3) != "COM" && upper.substr(0, 3) != "LPT") return false;
  const std::string_view digit = std::string_view(upper).substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

std::string Swapped(std::string s) {
  for (char& c : s) c = c == '/' ? '\\' : c == '\\' ? '/' : c;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("HALVORN_PREFIX", kPrefix, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const bool accepted = isAbsoluteLocalPath(path);

  FUZZ_CHECK(isAbsoluteLocalPath(Swapped(path)) == accepted, Show(path));
  if (!path.empty()) {
    std::string other_case = path;
    other_case[0] = static_cast<char>(other_case[0] ^ 0x20);
    const bool letter = (path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z';
    if (letter) FUZZ_CHECK(isAbsoluteLocalPath(other_case) == accepted, Show(path));
  }

  const std::string native = NativePath(path);
  const std::string drives = std::string(kPrefix) + "/drive_";
  if (native.compare(0, drives.size(), drives) != 0) {
    FUZZ_CHECK(!accepted, "accepted, mapped outside the drives: " + Show(path) + " -> " + native);
  }

  // The pipe folder keeps every pipe name inside it, too (pipe names are the helper's own).
  const std::string pipe = NativePath("\\\\.\\pipe\\" + path);
  const std::string pipes = std::string(kPrefix) + "/pipe";
  FUZZ_CHECK(pipe.compare(0, pipes.size(), pipes) == 0 && CleanTail(pipe.substr(pipes.size())),
             Show(path) + " -> " + Show(pipe));

  if (!accepted) return 0;
  const std::string root = drives + static_cast<char>(path[0] | 0x20);
  FUZZ_CHECK(native.compare(0, root.size(), root) == 0 && CleanTail(native.substr(root.size())),
             "maps outside its drive: " + Show(path) + " -> " + Show(native));
  FUZZ_CHECK(native.find('\0') == std::string::npos, "a NUL would cut the path: " + Show(path));

  FUZZ_CHECK(!NamesDosDevice(path), "accepted, but Windows opens a device by it: " + Show(path));

  // What Windows opens by this path, normalised by the handler's Windows path rules.
  const std::string windows = joinWindowsPath(path, ".");
  FUZZ_CHECK(windows.size() >= 3 && windows.compare(0, 2, path, 0, 2) == 0 && windows[2] == '\\',
             Show(path) + " -> " + Show(windows));
  std::string tail = windows.substr(3);
  std::replace(tail.begin(), tail.end(), '\\', '/');
  const std::string same = tail.empty() ? root : root + "/" + tail;
  FUZZ_CHECK(native == same, "names another file than on Windows: " + Show(path) + " -> " +
                                 Show(native) + ", Windows " + Show(windows));

  // Joining clean names to a normalised folder appends them.
  const std::string uuid = joinWindowsPath(path, "Tenable\\Nessus Agent\\nessus\\uuid");
  const std::string want =
      (windows.size() == 3 ? windows : windows + "\\") + "Tenable\\Nessus Agent\\nessus\\uuid";
  FUZZ_CHECK(uuid == want, Show(uuid) + " != " + Show(want));
  return 0;
}
