#pragma once

#include <chrono>

namespace halvorn::platform {

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
  int utc_offset_seconds;  // east of UTC positive
};

LocalTime ToLocalTime(std::chrono::system_clock::time_point t);

}  // namespace halvorn::platform
