/*
 * Generates random names and screens given ones against a fixed character set.
 */
#include "platform/names.h"

#include <cstdint>
#include <random>

namespace halvorn::platform {

std::string RandomName(std::string_view prefix, std::string_view suffix) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string name(prefix);
  for (int i = 0; i < 4; ++i) {
    // One 32-bit draw gives eight digits, lowest nibble first.
    uint32_t v = rd();
    for (int j = 0; j < 8; ++j, v >>= 4) name += kHex[v & 0xf];
  }
  return name.append(suffix);
}

bool IsPlainName(std::string_view name) {
  // The explicit length 10 keeps the NUL and the characters after it in the set.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0*?<>\"|", 10)) == std::string_view::npos;
}

}  // namespace halvorn::platform
