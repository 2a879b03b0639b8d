#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace halvorn::platform::posix {

// Replaces the entry `name` inside the open folder `dir` with `content`: an exclusively created,
// unpredictable temporary file (never following anything at its name), flushed, then renamed over
// `name`, which replaces a link standing there as an entry and never follows it. `shown` names
// the file in messages.
MaybeError ReplaceAt(int dir, const std::string& shown, const std::string& name,
                     std::string_view content);

}  // namespace halvorn::platform::posix
