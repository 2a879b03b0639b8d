/*
 * Maps the case of UTF-8 text by decoding one code point, mapping it through a fixed locale and
 * encoding the result again. Both public functions share one loop and differ only in the mapping
 * function they hand it. Undecodable bytes bypass the mapping.
 */
#include <locale.h>
#include <wctype.h>

#include "common/strings.h"
#include "platform/text_case.h"

namespace halvorn::platform {
namespace {

// C.UTF-8 carries the full Unicode case tables and, unlike the process locale, never changes.
locale_t CaseLocale() {
  // Created once, on first use, and kept for the life of the process; null when the system lacks
  // this locale, which the mapping functions test for.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

void AppendUtf8(std::string& out, char32_t r) {
  // For example U+00E9 takes the second branch and becomes C3 A9.
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

template <class Map>
std::string MapText(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = CaseLocale();
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = DecodeRune(s, i);
    // A real U+FFFD takes three bytes in UTF-8, so a length of one marks a failed decode.
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out.push_back(s[i]);  // not UTF-8: kept byte for byte
    } else {
      AppendUtf8(out, static_cast<char32_t>(map(static_cast<wint_t>(r), loc)));
    }
    i += n;
  }
  return out;
}

// ASCII needs no table; without the locale only ASCII letters are mapped.
wint_t Lower(wint_t c, locale_t loc) {
  // The null test must come before `towlower_l`, whose behavior is undefined without a valid
  // locale.
  if (c < 0x80 || loc == static_cast<locale_t>(0))
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  return towlower_l(c, loc);
}
wint_t Upper(wint_t c, locale_t loc) {
  if (c < 0x80 || loc == static_cast<locale_t>(0))
    return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
  return towupper_l(c, loc);
}

}  // namespace

std::string LowerText(std::string_view s) {
  return MapText(s, Lower);
}
std::string UpperText(std::string_view s) {
  return MapText(s, Upper);
}

}  // namespace halvorn::platform
