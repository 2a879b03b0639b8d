#include <windows.h>

#include "platform/clock.h"

namespace halvorn::platform {
namespace {

// 100-ns ticks between 1601-01-01 (FILETIME) and 1970-01-01 (system_clock).
constexpr long long kEpochDelta = 116444736000000000LL;

long long Ticks(const FILETIME& ft) {
  return static_cast<long long>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) |
                                ft.dwLowDateTime);
}

}  // namespace

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const long long utc = ms.count() * 10000 + kEpochDelta;
  FILETIME ft_utc;
  ft_utc.dwLowDateTime = static_cast<DWORD>(utc & 0xFFFFFFFF);
  ft_utc.dwHighDateTime = static_cast<DWORD>(static_cast<unsigned long long>(utc) >> 32);

  SYSTEMTIME st_utc{};
  SYSTEMTIME st{};
  ::FileTimeToSystemTime(&ft_utc, &st_utc);
  // The zone's rules for that instant's year (daylight saving included), not for today.
  // (SystemTimeToTzSpecificLocalTimeEx would do the same but is missing from Wine.)
  TIME_ZONE_INFORMATION tz{};
  const bool have_zone = (::GetTimeZoneInformationForYear(st_utc.wYear, nullptr, &tz) ||
                          ::GetTimeZoneInformation(&tz) != TIME_ZONE_ID_INVALID) &&
                         ::SystemTimeToTzSpecificLocalTime(&tz, &st_utc, &st);
  if (!have_zone) st = st_utc;

  FILETIME ft_local{};
  ::SystemTimeToFileTime(&st, &ft_local);
  const int offset = static_cast<int>((Ticks(ft_local) - utc) / 10000000);
  return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, offset};
}

}  // namespace halvorn::platform
