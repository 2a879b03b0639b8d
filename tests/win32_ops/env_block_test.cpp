// The environment block handed to CreateProcess. (Wine appends variables of its own to every new
// process, so the child's view cannot show the order; the block is checked here.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process/env_block_win32.h"
#include "platform/win32/win_error_win32.h"

namespace {

using halvorn::platform::win32::EnvironmentBlock;
using halvorn::platform::win32::Narrow;

// The literal with every NUL in it, but without the one the compiler adds.
template <size_t N>
std::wstring Raw(const wchar_t (&s)[N]) {
  return std::wstring(s, N - 1);
}

std::vector<std::string> Entries(const std::wstring& block) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < block.size() && block[at] != L'\0') {
    const size_t end = block.find(L'\0', at);
    out.push_back(Narrow(block.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += "[" + e + "]";
  return s;
}

TEST(EnvBlock, ExtrasReplaceWithoutCaseAndTheBlockIsSorted) {
  const auto inherited = Raw(L"Path=C:\\bin\0b=2\0=C:=C:\\dir\0halvorn_pm_arg_X=old\0A=1\0_=x\0\0");
  const auto block =
      EnvironmentBlock(inherited.c_str(),
                       {{"HALVORN_PM_ARG_x", "new \"v\"; $y"}, {"a_new", "v"}, {"PATH", "D:\\p"}});
  const std::vector<std::string> want = {
      "=C:=C:\\dir", "A=1", "a_new=v", "b=2", "HALVORN_PM_ARG_x=new \"v\"; $y",
      "PATH=D:\\p",  "_=x"};
  EXPECT_TRUE(Entries(block) == want) << Join(Entries(block));
  // Ends with an empty entry: two NULs in a row.
  ASSERT_TRUE(block.size() >= 2);
  EXPECT_TRUE(block[block.size() - 1] == L'\0' && block[block.size() - 2] == L'\0');
}

TEST(EnvBlock, Empty) {
  const wchar_t none[] = L"\0";
  const auto block = EnvironmentBlock(none, {});
  EXPECT_TRUE(block == std::wstring(2, L'\0'));
}

}  // namespace
