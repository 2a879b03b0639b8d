#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvorn {

// SHA-256 (FIPS 180-4) of `data`.
std::array<uint8_t, 32> Sha256(std::string_view data);

// The SHA-256 of `data` as 64 upper-case hex digits without separators, the form Windows shows a
// certificate's thumbprint in.
std::string Sha256Hex(std::string_view data);

}  // namespace halvorn
