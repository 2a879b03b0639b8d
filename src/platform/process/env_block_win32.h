#pragma once

#include <string>
#include <utility>
#include <vector>

namespace halvorn::platform::win32 {

// A CreateProcess environment block: the entries of `inherited` (a block as
// GetEnvironmentStringsW gives it) plus `extras`, each extra replacing inherited entries of the
// same name without regard to case; sorted by name without regard to case, as Windows requires;
// every entry NUL-terminated and one more NUL at the end.
std::wstring EnvironmentBlock(const wchar_t* inherited,
                              const std::vector<std::pair<std::string, std::string>>& extras);

}  // namespace halvorn::platform::win32
