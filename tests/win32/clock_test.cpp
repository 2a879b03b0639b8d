// Local time with the zone offset of the instant itself. Under Wine run with TZ=Europe/Berlin
// (CMake sets it); Wine takes its time zone from it.
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>

namespace {

using halvorn::platform::ToLocalTime;

std::chrono::system_clock::time_point Utc(int y, unsigned m, unsigned d, int h, int min, int ms) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + milliseconds{ms};
}

TEST(Clock, OffsetFollowsDaylightSaving) {
  DYNAMIC_TIME_ZONE_INFORMATION tz{};
  ::GetDynamicTimeZoneInformation(&tz);
  // The cases below are in Central European time; Wine takes it from TZ, Windows from its settings.
  if (tz.Bias != -60) GTEST_SKIP() << "the machine's time zone is not Central European time";

  struct Case {
    std::chrono::system_clock::time_point t;
    int year, month, day, hour, minute, second, ms, offset;
  };
  const Case cases[] = {
      // Winter and summer of the same year: the offset is the instant's, not today's.
      {Utc(2024, 1, 15, 12, 0, 250), 2024, 1, 15, 13, 0, 0, 250, 3600},
      {Utc(2024, 7, 15, 12, 30, 999), 2024, 7, 15, 14, 30, 0, 999, 7200},
      // Across midnight and the year's end.
      {Utc(2023, 12, 31, 23, 30, 0), 2024, 1, 1, 0, 30, 0, 0, 3600},
      // Just before and after the switch to summer time (01:00 UTC on 2024-03-31).
      {Utc(2024, 3, 31, 0, 59, 0), 2024, 3, 31, 1, 59, 0, 0, 3600},
      {Utc(2024, 3, 31, 1, 0, 0), 2024, 3, 31, 3, 0, 0, 0, 7200},
  };
  for (const auto& c : cases) {
    const auto lt = ToLocalTime(c.t);
    const std::string got = std::to_string(lt.year) + "-" + std::to_string(lt.month) + "-" +
                            std::to_string(lt.day) + " " + std::to_string(lt.hour) + ":" +
                            std::to_string(lt.minute) + ":" + std::to_string(lt.second) + "." +
                            std::to_string(lt.millisecond) + " " +
                            std::to_string(lt.utc_offset_seconds);
    const std::string want = std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                             std::to_string(c.day) + " " + std::to_string(c.hour) + ":" +
                             std::to_string(c.minute) + ":" + std::to_string(c.second) + "." +
                             std::to_string(c.ms) + " " + std::to_string(c.offset);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
