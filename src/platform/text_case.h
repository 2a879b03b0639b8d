#pragma once

#include <string>
#include <string_view>

namespace halvorn::platform {

// Unicode simple case mapping of UTF-8 text, one code point at a time, independent of the user's
// locale. Bytes that are not valid UTF-8 are kept as they are.
std::string LowerText(std::string_view s);
std::string UpperText(std::string_view s);

}  // namespace halvorn::platform
