#pragma once

#include <string>
#include <string_view>

namespace halvorn::platform {

// `prefix`, 32 random hexadecimal digits, `suffix`: unpredictable, so that nobody can make a file
// of that name first or guess one of the helper's private copies.
std::string RandomName(std::string_view prefix, std::string_view suffix);

// A plain name inside a folder, by one rule on every platform: no separator (it would leave the
// folder), no colon (Windows: an alternate data stream), no wildcard (a listing would match
// others), no NUL (it would cut the name short), not "." or "..".
bool IsPlainName(std::string_view name);

}  // namespace halvorn::platform
