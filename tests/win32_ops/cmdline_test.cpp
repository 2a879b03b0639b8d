// The command line of a child, split back by the system's own CommandLineToArgvW.
#include <windows.h>
// after windows.h, which it needs
#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/process/cmdline_win32.h"
#include "platform/win32/win_error_win32.h"

namespace {

using halvorn::platform::win32::BuildCommandLine;
using halvorn::platform::win32::CommandLineForm;
using halvorn::platform::win32::Narrow;
using halvorn::platform::win32::QuoteArgument;

std::vector<std::wstring> Split(const std::wstring& line) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::wstring> out;
  for (int i = 0; argv != nullptr && i < argc; ++i) out.emplace_back(argv[i]);
  if (argv != nullptr) ::LocalFree(argv);
  return out;
}

TEST(Cmdline, HostileArgumentsSplitBackExactly) {
  const std::vector<std::wstring> hostile = {
      L"plain",
      L"",
      L"two words",
      L"tab\there",
      L"new\nline",
      L"\"",
      L"\"\"",
      L"say \"hi\"",
      L"trailing\\",
      L"trailing space\\",
      L"many\\\\\\",
      L"\\\"",
      L"\\\\\"",
      L"a\\\\b c",
      L"C:\\Program Files\\x\\",
      L"\\\\server\\share\\",
      L"interface=Ethernet 2",
      L"*S-1-1-0:(R)",
      L"$env:X; `whoami` & | < > ^ %PATH% !x!",
      L"\u00e9t\u00e9 \u65e5\u672c \U0001F600",
      L" ",
      L"\t",
      L"end\\\" \"inject",
  };
  // Each alone, and all together: a quote left open would swallow the next argument.
  for (const auto& arg : hostile) {
    const auto got = Split(BuildCommandLine(L"C:\\tools\\x.exe", {arg}, CommandLineForm::kArgv));
    ASSERT_TRUE(got.size() == 2);
    EXPECT_TRUE(got[1] == arg) << Narrow(arg) + " came back as " + Narrow(got[1]);
  }
  const auto all =
      Split(BuildCommandLine(L"C:\\Program Files\\t.exe", hostile, CommandLineForm::kArgv));
  ASSERT_TRUE(all.size() == hostile.size() + 1);
  EXPECT_TRUE(all[0] == L"C:\\Program Files\\t.exe");
  for (size_t i = 0; i < hostile.size(); ++i) EXPECT_TRUE(all[i + 1] == hostile[i]) << i;
}

TEST(Cmdline, SingleArgumentQuoting) {
  // The service's registered command line: quoted only when needed.
  EXPECT_TRUE(QuoteArgument(L"C:\\halvorn\\halvorn-pm.exe") == L"C:\\halvorn\\halvorn-pm.exe");
  EXPECT_TRUE(QuoteArgument(L"C:\\Program Files\\halvorn\\halvorn-pm.exe") ==
              L"\"C:\\Program Files\\halvorn\\halvorn-pm.exe\"");
  EXPECT_TRUE(QuoteArgument(L"") == L"\"\"");
}

TEST(Cmdline, InstallerForm) {
  struct Case {
    std::vector<std::wstring> args;
    std::wstring want;  // after the program
  };
  const Case cases[] = {
      {{L"/i", L"C:\\pkg\\a.msi", L"/qn"}, L"/i \"C:\\pkg\\a.msi\" /qn"},
      {{L"/i", L"C:\\my pkgs\\a.msi", L"NESSUS_GROUPS=", L"/qn"},
       L"/i \"C:\\my pkgs\\a.msi\" NESSUS_GROUPS=\"\" /qn"},
      {{L"/i", L"x.msi", L"NESSUS_GROUPS=a\" TRANSFORMS=\"x.mst"},
       L"/i \"x.msi\" NESSUS_GROUPS=\"a\"\" TRANSFORMS=\"\"x.mst\""},
      {{L"/i", L"x.msi", L"NAME_SCAN_ENGINE=OU=Staff, DC=corp"},
       L"/i \"x.msi\" NAME_SCAN_ENGINE=\"OU=Staff, DC=corp\""},
      {{L"/i", L"x.msi", L"KEY=ends\\"}, L"/i \"x.msi\" KEY=\"ends\\\""},
      // The package is quoted even when it looks like a switch or a property.
      {{L"/i", L"/qb", L"/qn"}, L"/i \"/qb\" /qn"},
      {{L"/i", L"A=B.msi"}, L"/i \"A=B.msi\""},
      // Not a property name: the whole argument is one quoted value.
      {{L"/i", L"x.msi", L"1A=b"}, L"/i \"x.msi\" \"1A=b\""},
      {{L"/i", L"x.msi", L"/l*v log file.txt"}, L"/i \"x.msi\" \"/l*v log file.txt\""},
  };
  for (const auto& c : cases) {
    const auto line = BuildCommandLine(L"C:\\windows\\system32\\msiexec.exe", c.args,
                                       CommandLineForm::kInstaller);
    const std::wstring want = L"\"C:\\windows\\system32\\msiexec.exe\" " + c.want;
    EXPECT_TRUE(line == want) << Narrow(line) + "  !=  " + Narrow(want);
  }
}

}  // namespace
