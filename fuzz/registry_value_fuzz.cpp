// Any content of a value file of the registry stand-in, read as a multi-string and as a DWORD the
// way the policy store reads them. A multi-string gives back exactly the lines after its type
// line; a DWORD is only ever a plain decimal number that fits in 32 bits; anything else is an
// error of one line, never a crash or a made-up value.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/registry.h"

namespace {

using halvorn::fuzz::Show;
using halvorn::platform::RegistryKey;

constexpr char kKey[] = "SOFTWARE\\Policies\\halvorn";
std::string g_value_file;
std::optional<RegistryKey> g_key;

void WriteValue(std::string_view content) {
  const int fd = ::open(g_value_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, g_value_file);
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    FUZZ_CHECK(n > 0, g_value_file);
    content.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

void CheckOneLine(const std::string& text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b >= 0x20 && b != 0x7F, "error text not one line: " + Show(text));
  }
}

// The decimal number `s` is when it is one that fits in 32 bits.
std::optional<uint32_t> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A file is written per input: memory-backed /dev/shm when there is one, for speed.
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (tmp == nullptr && ::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
  std::string dir = base + "/halvorn-fuzz-registry-XXXXXX";
  FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr, dir);
  static const std::string prefix = dir;
  std::atexit([] { std::filesystem::remove_all(prefix); });
  ::setenv("HALVORN_PREFIX", prefix.c_str(), 1);
  const std::string key_dir = prefix + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/halvorn";
  std::filesystem::create_directories(key_dir);
  g_value_file = key_dir + "/DisabledPlugins";
  auto key = RegistryKey::OpenForQuery(halvorn::platform::RegistryRoot::kLocalMachine, kKey);
  FUZZ_CHECK(key.ok(), key.ok() ? "" : key.error().Text());
  g_key.emplace(std::move(key.value()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  WriteValue(content);
  const size_t eol = content.find('\n');
  const std::string_view type = content.substr(0, eol);
  const std::string_view rest = eol == std::string_view::npos ? "" : content.substr(eol + 1);
  const bool known =
      type == "REG_SZ" || type == "REG_EXPAND_SZ" || type == "REG_MULTI_SZ" || type == "REG_DWORD";

  // Value names match without regard to ASCII case.
  const auto strings = g_key->ReadMultiString("disabledPLUGINS");
  FUZZ_CHECK(strings.ok() == (type == "REG_MULTI_SZ"), Show(content));
  if (!strings.ok()) {
    CheckOneLine(strings.error().Text());
  } else {
    std::string joined;
    const auto& list = strings.value();
    for (size_t i = 0; i < list.size(); ++i) {
      FUZZ_CHECK(list[i].find('\n') == std::string::npos, Show(list[i]));
      if (i > 0) joined += '\n';
      joined += list[i];
    }
    if (!rest.empty() && rest.back() == '\n') joined += '\n';
    FUZZ_CHECK(joined == rest, "strings " + Show(joined) + " from " + Show(content));
  }

  const auto dword = g_key->ReadDword("DisabledPlugins");
  if (!dword.ok()) {
    CheckOneLine(dword.error().Text());
    std::string_view digits = rest;
    if (!digits.empty() && digits.back() == '\n') digits.remove_suffix(1);
    FUZZ_CHECK(!known || (type == "REG_DWORD" && !Decimal(digits)), Show(content));
    return 0;
  }
  FUZZ_CHECK(known, "unknown type read as a DWORD value: " + Show(content));
  if (type != "REG_DWORD") {
    FUZZ_CHECK(!dword.value().has_value(), Show(content));
    return 0;
  }
  std::string_view digits = rest;
  if (!digits.empty() && digits.back() == '\n') digits.remove_suffix(1);
  const auto want = Decimal(digits);
  FUZZ_CHECK(want && dword.value() == want, "DWORD from " + Show(content));
  return 0;
}
