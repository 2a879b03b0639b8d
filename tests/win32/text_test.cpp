// UTF-8/UTF-16 conversion, system error texts and case mapping on the Windows side.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/text_case.h"
#include "platform/win32/win_error_win32.h"

namespace {

using halvorn::platform::LowerText;
using halvorn::platform::UpperText;
using halvorn::platform::win32::Narrow;
using halvorn::platform::win32::Widen;

std::string Hex(const std::wstring& w) {
  std::string out;
  char buf[8];
  for (const wchar_t c : w) {
    std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

TEST(Text, Utf16Conversion) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const std::vector<Case> cases = {
      {"", L""},
      {"nessus", L"nessus"},
      {"Stra\xC3\x9F"
       "e",
       L"Stra\u00DFe"},                                         // two-byte sequence
      {"\xE2\x80\x94", L"\u2014"},                              // em dash, three bytes
      {"\xF0\x9F\x94\x92 x", std::wstring(L"\xD83D\xDD12 x")},  // astral: a surrogate pair
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},       // embedded NUL kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Widen(c.utf8)), Hex(c.utf16));
    EXPECT_EQ(Narrow(c.utf16), c.utf8);
  }
  // What cannot be converted becomes U+FFFD instead of being dropped or cutting the text short.
  EXPECT_EQ(Hex(Widen("a\xFF"
                      "b")),
            Hex(L"a\uFFFDb"));
  EXPECT_EQ(Narrow(std::wstring(L"a\xD800"
                                L"b")),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Text, SystemMessages) {
  // The system's own text, one line, the code kept for callers that test it.
  const auto err = halvorn::platform::win32::WinError("open", ERROR_ACCESS_DENIED);
  EXPECT_EQ(err.SysCode(), static_cast<long>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(err.Text().rfind("open: ", 0) == 0);
  EXPECT_TRUE(err.Text().size() > 6);
  EXPECT_TRUE(err.Text().find('\n') == std::string::npos);
  EXPECT_TRUE(err.Text().find('\r') == std::string::npos);
  EXPECT_EQ(halvorn::platform::win32::WinError("", ERROR_FILE_NOT_FOUND).Text(),
            halvorn::platform::win32::SystemMessage(ERROR_FILE_NOT_FOUND));
  // A code without a text still says which code it was.
  EXPECT_EQ(halvorn::platform::win32::SystemMessage(0x2FFFFFFF), "Win32 error 805306367");
}

TEST(Text, CaseMapping) {
  struct Case {
    std::string in, lower, upper;
  };
  const std::vector<Case> cases = {
      {" Nessus ", " nessus ", " NESSUS "},
      {"VPN", "vpn", "VPN"},
      {"\xC3\x84rger", "\xC3\xA4rger", "\xC3\x84RGER"},              // Ä / ä
      {"\xCE\xA3\xCE\xB9", "\xCF\x83\xCE\xB9", "\xCE\xA3\xCE\x99"},  // Σι
      {"\xD0\x94\xD0\xB0", "\xD0\xB4\xD0\xB0", "\xD0\x94\xD0\x90"},  // Да
      {"a\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3",
       "A\xFF"
       "B\xC3"},  // bytes that are not UTF-8 stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LowerText(c.in), c.lower);
    EXPECT_EQ(UpperText(c.in), c.upper);
  }
  // Independent of the thread's locale (Turkish maps I to dotless ı).
  const LCID old = ::GetThreadLocale();
  ::SetThreadLocale(MAKELCID(MAKELANGID(LANG_TURKISH, SUBLANG_DEFAULT), SORT_DEFAULT));
  EXPECT_EQ(LowerText("I\xC3\x84"), "i\xC3\xA4");
  ::SetThreadLocale(old);
}

}  // namespace
