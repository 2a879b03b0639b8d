// The registry reader against the real (Wine) registry: values written here with the registry
// API, under a key of this test's own below HKEY_LOCAL_MACHINE\SOFTWARE.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/win_error_win32.h"

namespace {

using halvorn::platform::RegistryKey;
using halvorn::platform::RegistryRoot;

// The literal with every NUL in it, but without the one the compiler adds.
template <size_t N>
std::wstring Raw(const wchar_t (&s)[N]) {
  return std::wstring(s, N - 1);
}

std::string Join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (const auto& s : v) out += "\"" + s + "\"";
  return out + "]";
}

// A fresh key HKLM\SOFTWARE\halvorn-test-<pid>, deleted with its values at the end.
class TestKey {
 public:
  TestKey() : path_("SOFTWARE\\halvorn-test-" + std::to_string(::GetCurrentProcessId())) {
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, halvorn::platform::win32::Widen(path_).c_str());
    ok_ = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, halvorn::platform::win32::Widen(path_).c_str(), 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr) == ERROR_SUCCESS;
  }
  ~TestKey() {
    if (ok_) ::RegCloseKey(key_);
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, halvorn::platform::win32::Widen(path_).c_str());
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  // Raw data, so that malformed lists can be stored too.
  void Set(const wchar_t* name, DWORD type, const std::wstring& data) {
    ::RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                     static_cast<DWORD>(data.size() * sizeof(wchar_t)));
  }

 private:
  std::string path_;
  HKEY key_ = nullptr;
  bool ok_ = false;
};

TEST(Registry, MultiStringValues) {
  TestKey k;
  ASSERT_TRUE(k.ok());
  struct Case {
    const wchar_t* name;
    std::wstring data;  // exactly as stored
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {L"Plain", Raw(L" Nessus \0sam\0vpn\0\0"), {" Nessus ", "sam", "vpn"}},
      {L"Unicode", Raw(L"\u00C4rger\0\u2014\0\0"), {"\xC3\x84rger", "\xE2\x80\x94"}},
      {L"Empty", Raw(L"\0"), {}},
      {L"NoBytes", Raw(L""), {}},
      // An empty string inside the list is kept; only the terminating one goes.
      {L"InnerEmpty", Raw(L"a\0\0b\0\0"), {"a", "", "b"}},
      // Stored without the list terminator, or without any: the last string is not lost.
      {L"OneNul", Raw(L"a\0b\0"), {"a", "b"}},
      {L"NoNul", Raw(L"a\0b"), {"a", "b"}},
  };
  for (const auto& c : cases) k.Set(c.name, REG_MULTI_SZ, c.data);

  auto key = RegistryKey::OpenForQuery(RegistryRoot::kLocalMachine, k.path());
  ASSERT_TRUE(key.ok());
  for (const auto& c : cases) {
    auto got = key.value().ReadMultiString(halvorn::platform::win32::Narrow(c.name));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(Join(got.value()), Join(c.want));
  }
  // Names are matched the way the registry matches them: without regard to case.
  auto folded = key.value().ReadMultiString("plain");
  ASSERT_TRUE(folded.ok());
  EXPECT_EQ(folded.value().size(), 3u);
}

TEST(Registry, MissingAndWrongValues) {
  TestKey k;
  ASSERT_TRUE(k.ok());
  k.Set(L"Single", REG_SZ, Raw(L"nessus\0"));
  const DWORD one = 1;
  auto key = RegistryKey::OpenForQuery(RegistryRoot::kLocalMachine, k.path());
  ASSERT_TRUE(key.ok());

  auto missing = key.value().ReadMultiString("DisabledPlugins");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing.value().empty());

  auto single = key.value().ReadMultiString("Single");
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error().Text(),
            "read registry value \"Single\": value is REG_SZ, not REG_MULTI_SZ");

  HKEY raw = nullptr;
  ASSERT_TRUE(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, halvorn::platform::win32::Widen(k.path()).c_str(),
                              0, KEY_SET_VALUE, &raw) == ERROR_SUCCESS);
  ::RegSetValueExW(raw, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  ::RegCloseKey(raw);
  auto number = key.value().ReadMultiString("Number");
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().Text(),
            "read registry value \"Number\": value is REG_DWORD, not REG_MULTI_SZ");
}

TEST(Registry, MissingKeyKeepsTheSystemCode) {
  auto key = RegistryKey::OpenForQuery(RegistryRoot::kLocalMachine,
                                       "SOFTWARE\\halvorn-test-never-created");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().SysCode(), static_cast<long>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(
      key.error().Text().rfind(
          "open registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\halvorn-test-never-created: ", 0) == 0);
}

}  // namespace
