/*
 * Splits a system_clock instant into local calendar fields, milliseconds and the UTC offset in
 * force at that instant.
 */
#include <time.h>

#include "platform/clock.h"

namespace halvorn::platform {

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  auto secs = static_cast<time_t>(ms.count() / 1000);
  int millis = static_cast<int>(ms.count() % 1000);
  // Division truncates toward zero, so before 1970 the remainder can be negative: -1 ms becomes
  // second -1, millisecond 999.
  if (millis < 0) millis += 1000, --secs;
  struct tm tm {};
  localtime_r(&secs, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
          tm.tm_min,         tm.tm_sec,     millis,     static_cast<int>(tm.tm_gmtoff)};
}

}  // namespace halvorn::platform
