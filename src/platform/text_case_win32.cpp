/*
 * Maps the case of UTF-8 text, with plain arithmetic when it is all ASCII and through the system's
 * invariant locale otherwise. Mixed input is cut at each invalid byte: the valid run before it is
 * converted to UTF-16, mapped and converted back, then the byte is copied.
 */
#include <windows.h>

#include "common/strings.h"
#include "platform/text_case.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {
namespace {

bool IsAscii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The invariant locale's mapping: the same on every machine, whatever the user's language.
std::string MapValid(std::string_view utf8, DWORD flag) {
  const std::wstring in = win32::Widen(utf8);
  // The first call only measures the result in UTF-16 units. It also returns 0 for empty input, so
  // an empty run comes back unchanged.
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, flag, in.data(), static_cast<int>(in.size()),
                                nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return std::string(utf8);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, flag, in.data(), static_cast<int>(in.size()), out.data(),
                  n, nullptr, nullptr, 0);
  return win32::Narrow(out);
}

std::string MapAscii(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string MapText(std::string_view s, bool upper) {
  if (IsAscii(s)) return MapAscii(s, upper);
  const DWORD flag = upper ? LCMAP_UPPERCASE : LCMAP_LOWERCASE;
  std::string out;
  out.reserve(s.size());
  // Runs of valid UTF-8 are mapped; a byte that is not UTF-8 is kept as it is.
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = DecodeRune(s, i);
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      // Uppercasing "ab", FF, "cd": at i = 2 the run "ab" gives "AB", FF is copied, and the next
      // run starts at 3.
      out += MapValid(s.substr(run, i - run), flag);
      out.push_back(s[i]);
      run = i + 1;
    }
    i += n;
  }
  // Whatever follows the last invalid byte, or the whole text if there was none.
  out += MapValid(s.substr(run), flag);
  return out;
}

}  // namespace

std::string LowerText(std::string_view s) {
  return MapText(s, false);
}
std::string UpperText(std::string_view s) {
  return MapText(s, true);
}

}  // namespace halvorn::platform
