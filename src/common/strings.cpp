/*
 * Reads UTF-8 one code point at a time and builds quoting and trimming on that. DecodeRune turns
 * bytes into a code point and a length, Quote and TrimSpace move through text by that length, and
 * two classifiers decide what may be printed and what counts as white space. Malformed input is no
 * error: a bad byte counts as U+FFFD with length 1. Nothing here keeps state between calls.
 */
#include "common/strings.h"

namespace halvorn {

// The caller must pass i < s.size(), since the first byte is read unchecked.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  char32_t r = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (i + len > s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the last code point. C0 80 decodes to 0,
  // below the two-byte minimum of 0x80, so it is invalid rather than a NUL.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, len};
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;               // soft hyphen
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Matches the last two code points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  return r <= 0x10FFFF;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = DecodeRune(s, i);
    const auto b = static_cast<unsigned char>(s[i]);
    // Length 1 tells a bad byte from a genuine U+FFFD, which takes three bytes and is copied as it
    // is.
    if (r == 0xFFFD && n == 1 && b >= 0x80) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintableRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default: {
          const int digits = r < 0x80 ? 2 : r < 0x10000 ? 4 : 8;
          out += r < 0x80 ? "\\x" : r < 0x10000 ? "\\u" : "\\U";
          for (int d = digits - 1; d >= 0; --d) out.push_back(kHex[(r >> (4 * d)) & 0xF]);
        }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const auto [r, n] = DecodeRune(s, begin);
    if (!IsUnicodeSpace(r)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    // Goes back over three continuation bytes at most, since a code point has no more than four
    // bytes.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    const auto [r, n] = DecodeRune(s, start);
    // A stray continuation byte after a space ends the trim: for 20 80 the decoded length is 1,
    // short of `end`.
    if (start + n != end || !IsUnicodeSpace(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace halvorn
