#pragma once

#include <string>
#include <string_view>

namespace halvorn::handler {

// `base` and `rest` joined by one backslash and normalised the Windows way: forward slashes become
// backslashes, repeated separators collapse, "." and ".." elements are resolved (".." never climbs
// above a drive or share root).
std::string joinWindowsPath(std::string_view base, std::string_view rest);

}  // namespace halvorn::handler
