#pragma once

// Fuzz input bytes as the wide text a Windows program handles.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/strings.h"

namespace halvorn::fuzz {

// UTF-8 decoded (a byte that is not UTF-8 stands for the character of its number), written as
// UTF-16 code units, as wchar_t holds them on Windows.
inline std::wstring Wide(std::string_view s) {
  std::wstring out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r == 0xFFFD && n == 1) r = static_cast<unsigned char>(s[i]);
    if (r >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((r - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((r - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(r);
    }
    i += n;
  }
  return out;
}

// Bytes of each character, for failure messages.
inline std::string Shown(std::wstring_view s) {
  std::string out;
  for (const wchar_t c : s) {
    if (c >= 0x20 && c < 0x7F && c != L'\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\u{" + std::to_string(static_cast<unsigned>(c)) + "}";
    }
  }
  return out;
}

// A program path (no quote and no NUL, as the runner's paths are) and up to 16 arguments. A
// NUL inside an argument never reaches the command line: the runner refuses such a run first.
struct CommandInput {
  std::wstring program;
  std::vector<std::wstring> args;
  bool has_nul = false;
};

inline CommandInput ReadCommand(FuzzedDataProvider& in) {
  CommandInput c;
  for (const wchar_t ch : Wide(in.ConsumeRandomLengthString())) {
    if (ch != L'"' && ch != L'\0') c.program += ch;
  }
  while (in.remaining_bytes() > 0 && c.args.size() < 16) {
    c.args.push_back(Wide(in.ConsumeRandomLengthString()));
    c.has_nul = c.has_nul || c.args.back().find(L'\0') != std::wstring::npos;
  }
  return c;
}

inline std::string Shown(const std::vector<std::wstring>& list) {
  std::string out;
  for (const auto& s : list) out += "[" + Shown(s) + "] ";
  return out;
}

}  // namespace halvorn::fuzz
