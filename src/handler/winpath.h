#pragma once

#include <string>
#include <string_view>

namespace halvorn::handler {

// `base` and `rest` joined by one backslash and normalised the Windows way: forward slashes become
// backslashes, repeated separators collapse, "." and ".." elements are resolved (".." never climbs
// above a drive or share root).
std::string joinWindowsPath(std::string_view base, std::string_view rest);

// Whether a request path is an absolute path on a local drive ("X:\…" or "X:/…") whose names hold
// no character Windows forbids in them and whose last name is no DOS device name ("C:\x\nul.txt"
// is the NUL device). Everything else is refused before anything is touched: UNC and WebDAV paths
// would make the machine account authenticate to another host, "\\?\", "\\.\", "\??\" and the
// device names reach devices and other namespaces, and relative or drive-relative paths depend on
// the service's current folders.
bool isAbsoluteLocalPath(std::string_view path);

}  // namespace halvorn::handler
