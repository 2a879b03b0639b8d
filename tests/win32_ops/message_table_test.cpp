// The message table compiled into halvorn-pm.exe, read the way the event viewer reads it: the
// program loaded as a data file and every message of ours rendered by FormatMessageW from it,
// by its full identifier (severity bits included), with its insertion strings in their places.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "ops_util.h"
#include "platform/service/event_log.h"
#include "platform/win32/win_error_win32.h"

namespace {

namespace platform = halvorn::platform;
using halvorn::platform::win32::Narrow;

struct Module {
  HMODULE h = nullptr;
  ~Module() {
    if (h != nullptr) ::FreeLibrary(h);
  }
};

// The message `id` of `m` in US English with `inserts`; empty when there is none.
std::string Render(HMODULE m, DWORD id, const std::vector<std::wstring>& inserts) {
  std::vector<DWORD_PTR> args;
  for (const auto& s : inserts) args.push_back(reinterpret_cast<DWORD_PTR>(s.c_str()));
  wchar_t* out = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
      m, id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&out), 0,
      reinterpret_cast<va_list*>(args.data()));
  if (n == 0) return "";
  const std::string text = Narrow(std::wstring(out, n));
  ::LocalFree(out);
  return text;
}

TEST(MessageTable, EveryMessageRendersFromTheProgramWithItsInserts) {
  Module exe;
  exe.h = ::LoadLibraryExW((halvorn::wintest::ProgramDir() + L"\\halvorn-pm.exe").c_str(), nullptr,
                           LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_TRUE(exe.h != nullptr) << ::GetLastError();

  const std::vector<std::wstring> one = {L"server exited with error: listen pipe \\\\.\\pipe\\x"};
  const std::vector<std::wstring> audit = {L"HOST\\alice pid=4242",
                                           L"/halvorn.pm.windows.v1.WindowsPrivilegedHelperService/"
                                           L"InstallNessusAgent",
                                           L"started", L"msi_file=C:\\pkgs\\agent.msi",
                                           L"tungroup=Staff"};
  for (const auto& m : platform::kAllMessages) {
    SCOPED_TRACE(m.code);
    const bool is_audit = m.code >= 100;
    const auto& inserts = is_audit ? audit : one;
    const std::string text = Render(exe.h, platform::MessageId(m), inserts);
    ASSERT_FALSE(text.empty()) << "no message " << std::hex << platform::MessageId(m) << ": "
                               << ::GetLastError();
    for (const auto& s : inserts) EXPECT_NE(text.find(Narrow(s)), std::string::npos) << text;
    EXPECT_EQ(text.find('%'), std::string::npos) << "an insert left unfilled: " << text;
    // The identifier without its severity is not the message: the code and the type go together.
    EXPECT_EQ(Render(exe.h, m.code, inserts), "") << m.code;
  }
  const std::string ok = Render(exe.h, platform::MessageId(platform::kMsgCallOk), audit);
  EXPECT_EQ(ok.rfind("Call succeeded.", 0), 0u) << ok;
  EXPECT_NE(ok.find("Caller: HOST\\alice pid=4242\r\nMethod: "), std::string::npos) << ok;
}

}  // namespace
