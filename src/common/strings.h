#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace halvorn {

// A double-quoted form with backslash escapes for quotes, backslashes, control characters,
// invalid UTF-8 and non-printable code points; printable UTF-8 stays as it is.
std::string Quote(std::string_view s);

// Removes leading and trailing Unicode white space (input read as UTF-8).
std::string_view TrimSpace(std::string_view s);

// The decoded code point at s[i] and its length in bytes; invalid UTF-8 yields (0xFFFD, 1).
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);

bool IsUnicodeSpace(char32_t r);
bool IsPrintableRune(char32_t r);

}  // namespace halvorn
