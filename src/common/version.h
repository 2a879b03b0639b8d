#pragma once

#include <string_view>

namespace halvorn {

// The program's version: the project version, plus the commit when it was built from a checkout
// ("1.0.0+3f1e6c2a8b4d"; "-dirty" after it when the checkout had changes).
std::string_view Version();

}  // namespace halvorn
