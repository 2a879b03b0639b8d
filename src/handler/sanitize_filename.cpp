/*
 * Makes text usable as a single file name by turning each forbidden character into a dash: "a/b:c"
 * becomes "a-b-c".
 */
#include <algorithm>
#include <string_view>

#include "handler/runners.h"

namespace halvorn::handler {

std::string sanitizeFilename(std::string_view name) {
  constexpr std::string_view kForbidden = "/\\:*?\"<>|";
  std::string out(name);
  std::replace_if(
      out.begin(), out.end(), [&](char c) { return kForbidden.find(c) != std::string_view::npos; },
      '-');
  return out;
}

}  // namespace halvorn::handler
