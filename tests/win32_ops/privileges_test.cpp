// The helper's own token after RemovePrivilegesExcept, read back through GetTokenInformation, and
// OrdinaryUsersCanChange against access lists set here. Its own ctest run: the removal lasts for
// the token's life.
#include <windows.h>
// after windows.h, which it needs
#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ops_util.h"
#include "platform/process/privileges.h"
#include "platform/process/replaceable.h"
#include "platform/win32/win_error_win32.h"

namespace {

using halvorn::platform::win32::Narrow;
using halvorn::wintest::ScratchDir;

std::vector<std::string> HeldPrivileges() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  std::vector<std::string> names;
  if (size != 0 && ::GetTokenInformation(token, TokenPrivileges, buf.data(), size, &size)) {
    const auto* privs = reinterpret_cast<const TOKEN_PRIVILEGES*>(buf.data());
    for (DWORD i = 0; i < privs->PrivilegeCount; ++i) {
      LUID luid = privs->Privileges[i].Luid;
      wchar_t name[128];
      DWORD length = 128;
      if (::LookupPrivilegeNameW(nullptr, &luid, name, &length)) names.push_back(Narrow(name));
    }
  }
  ::CloseHandle(token);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Privileges, OnlyTheHelpersPrivilegesStayInTheToken) {
  auto keep = halvorn::platform::HelperPrivileges();
  std::sort(keep.begin(), keep.end());
  const auto before = HeldPrivileges();
  // An administrator's token holds more (backup, restore, debug, take ownership, ...).
  ASSERT_GT(before.size(), keep.size());
  ASSERT_FALSE(halvorn::platform::RemovePrivilegesExcept(keep).has_value());
  std::vector<std::string> want;
  std::set_intersection(before.begin(), before.end(), keep.begin(), keep.end(),
                        std::back_inserter(want));
  EXPECT_EQ(HeldPrivileges(), want);
}

// A folder with the access list `sddl` under `parent`.
std::wstring Folder(const std::wstring& path, const wchar_t* sddl) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      sddl, SDDL_REVISION_1, &sa.lpSecurityDescriptor, nullptr));
  EXPECT_TRUE(::CreateDirectoryW(path.c_str(), &sa));
  ::LocalFree(sa.lpSecurityDescriptor);
  return path;
}

bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Under Wine, folders the test's fixture made with Unix modes (0755, 0777 for "open").
TEST(Privileges, ProgramInAFolderAllMayWriteIsChangeable) {
  const std::string root = "C:\\halvorn-replaceable";
  if (::GetFileAttributesA(root.c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "no fixture (made by the Wine run)";
  }
  for (const auto& [folder, want] : {std::pair{"locked", false}, std::pair{"open", true}}) {
    SCOPED_TRACE(folder);
    auto got = halvorn::platform::OrdinaryUsersCanChange(root + "\\" + folder + "\\halvorn-pm.exe");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got.value(), want);
  }
}

TEST(Privileges, ProgramOrdinaryUsersCanChange) {
  if (UnderWine()) GTEST_SKIP() << "Wine keeps no access list it is given";
  ScratchDir dir;
  const wchar_t* admins_only = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
  struct Case {
    const wchar_t* name;
    const wchar_t* folder_sddl;
    bool want;
  } cases[] = {
      {L"locked", admins_only, false},
      // Users may add a file beside the program: a planted DLL.
      {L"users-add-file", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200ab;;;BU)", true},
      {L"everyone-full", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    const std::wstring folder = Folder(dir / c.name, c.folder_sddl);
    const std::wstring exe = folder + L"\\halvorn-pm.exe";
    ASSERT_TRUE(halvorn::wintest::WriteBytes(exe, "MZ"));
    auto got = halvorn::platform::OrdinaryUsersCanChange(Narrow(exe));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got.value(), c.want);
  }
}

}  // namespace
