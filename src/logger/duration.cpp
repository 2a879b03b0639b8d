/*
 * Formats a nanosecond count as short text. Below one second a single unit is chosen by size; from
 * one second up, hours and minutes are split off and the seconds keep the fraction. Both ways
 * share one decimal writer.
 */
#include <cstdint>
#include <string>

#include "logger/logger.h"

namespace halvorn::logger {
namespace {

// Writes v / 10^prec with trailing zeros (and a bare dot) removed.
void AppendFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool printed = false;
  // Takes digits from the right and drops zeros until the first non-zero one. For v = 1500000 and
  // prec = 6 this leaves digits "5" and v = 1, giving "1.5".
  for (int i = 0; i < prec; ++i) {
    const auto d = static_cast<char>('0' + v % 10);
    printed = printed || d != '0';
    if (printed) digits.insert(digits.begin(), d);
    v /= 10;
  }
  out += std::to_string(v);
  if (!digits.empty()) out += "." + digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out = ns < 0 ? "-" : "";
  // Unsigned so that the most negative value still has a magnitude.
  const uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1000000000ULL) {
    if (u < 1000ULL) return out + std::to_string(u) + "ns";
    if (u < 1000000ULL) {
      AppendFraction(out, u, 3);
      return out + "\xC2\xB5s";  // µs
    }
    AppendFraction(out, u, 6);
    return out + "ms";
  }
  const uint64_t total_s = u / 1000000000ULL;
  const uint64_t frac = u % 1000000000ULL;
  const uint64_t h = total_s / 3600, m = (total_s / 60) % 60, s = total_s % 60;
  if (h > 0) out += std::to_string(h) + "h";
  // Zero minutes are still written after hours, as in "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  AppendFraction(out, s * 1000000000ULL + frac, 9);
  return out + "s";
}

}  // namespace halvorn::logger
