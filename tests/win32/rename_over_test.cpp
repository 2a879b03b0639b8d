// How a trusted folder's file is renamed over the old one, through the seam of the system call:
// Wine knows neither POSIX semantics nor the extended rename class, and renames over an open file
// anyway, so the steps are answered here as Windows answers them.
#include <windows.h>
//
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files/nt_file_win32.h"
#include "platform/files/trusted_folder_win32.h"
#include "platform/win32/win_error_win32.h"

namespace {

namespace win32 = halvorn::platform::win32;

constexpr int kPlain = win32::kFileRenameInformation;
constexpr int kEx = win32::kFileRenameInformationEx;
constexpr DWORD kReplace = 0x1;          // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kPosix = 0x2;            // FILE_RENAME_FLAG_POSIX_SEMANTICS
constexpr DWORD kIgnoreReadOnly = 0x40;  // FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE

struct Step {
  int info_class;
  DWORD flags;
  bool operator==(const Step&) const = default;
};

void PrintTo(const Step& s, std::ostream* os) {
  *os << "{class " << s.info_class << ", flags 0x" << std::hex << s.flags << "}";
}

// POSIX semantics first, so that a profile the VPN agent holds open is replaced all the same;
// a system or file system that refuses the flags gets the next older form, down to today's plain
// replacing rename, while a real failure (the file in use without delete sharing) is answered as
// it is.
TEST(RenameOver, PosixSemanticsFirstThenOlderForms) {
  wchar_t temp[MAX_PATH];
  ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
  const win32::UniqueHandle folder(
      ::CreateFileW(temp, FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(folder.valid());
  const HANDLE tmp = reinterpret_cast<HANDLE>(0x1234);  // never used by the stand-in
  const std::wstring name = L"halvorn-rename-over-absent.xml";

  const struct {
    const char* what;
    std::vector<DWORD> answers;
    std::vector<Step> want;
    DWORD result;
  } cases[] = {
      {"Windows 10 1809 and later",
       {ERROR_SUCCESS},
       {{kEx, kReplace | kPosix | kIgnoreReadOnly}},
       ERROR_SUCCESS},
      {"Windows 10 1607 to 1803: no read-only flag",
       {ERROR_INVALID_PARAMETER, ERROR_SUCCESS},
       {{kEx, kReplace | kPosix | kIgnoreReadOnly}, {kEx, kReplace | kPosix}},
       ERROR_SUCCESS},
      {"older systems, or a file system without POSIX semantics",
       {ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED, ERROR_SUCCESS},
       {{kEx, kReplace | kPosix | kIgnoreReadOnly}, {kEx, kReplace | kPosix}, {kPlain, kReplace}},
       ERROR_SUCCESS},
      {"old file open without delete sharing",
       {ERROR_SHARING_VIOLATION},
       {{kEx, kReplace | kPosix | kIgnoreReadOnly}},
       ERROR_SHARING_VIOLATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Step> steps;
    const auto set = [&](HANDLE h, void* info, ULONG size, int info_class) -> DWORD {
      EXPECT_EQ(h, tmp);
      const auto* r = static_cast<const FILE_RENAME_INFO*>(info);
      EXPECT_EQ(r->RootDirectory, folder.get());
      EXPECT_EQ(std::wstring(r->FileName, r->FileNameLength / sizeof(wchar_t)), name);
      EXPECT_GE(size, sizeof(FILE_RENAME_INFO));
      // The plain class reads only the first byte of the flags: ReplaceIfExists.
      const DWORD flags = info_class == kPlain ? (r->Flags & 0xFF) : r->Flags;
      steps.push_back({info_class, flags});
      return steps.size() <= c.answers.size() ? c.answers[steps.size() - 1] : ERROR_GEN_FAILURE;
    };
    EXPECT_EQ(win32::RenameOver(tmp, folder.get(), name, "C:\\x", set), c.result);
    EXPECT_EQ(steps, c.want);
  }
}

}  // namespace
