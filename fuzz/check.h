#pragma once

// A broken property is a finding: libFuzzer saves the input that led here when the process aborts.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace halvorn::fuzz {

[[noreturn]] inline void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property broken: %s\n  %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Printable form of any bytes, for failure messages.
inline std::string Show(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && c != '"' && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out + "\"";
}

}  // namespace halvorn::fuzz

#define FUZZ_CHECK(cond, detail)                       \
  do {                                                 \
    if (!(cond)) ::halvorn::fuzz::Fail(#cond, detail); \
  } while (0)
