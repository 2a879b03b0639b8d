// File status and the two guarded ways the helper touches files, on the real (Wine) file system:
// TrustedFolder (its own folders, opened from the drive root) and HeldFile (a caller's file, held
// until removed through its handle). What both backends share is in the contract tests
// (tests/platform); here only what is Windows' own: rights, sharing, links as Wine shows them.
#include "platform/files/files.h"

#include <windows.h>
//
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ops_util.h"
#include "platform/files/held_file.h"
#include "platform/files/trusted_folder.h"
#include "platform/win32/win_error_win32.h"

namespace {

using halvorn::platform::FileState;
using halvorn::platform::HeldFile;
using halvorn::platform::StatFile;
using halvorn::platform::TrustedFolder;
using halvorn::platform::win32::Narrow;
using halvorn::wintest::ReadBytes;
using halvorn::wintest::ScratchDir;
using halvorn::wintest::WriteBytes;

constexpr wchar_t kProtectedSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

DWORD Attributes(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str());
}

std::string Text(const halvorn::MaybeError& e) {
  return e ? e->Text() : "no error";
}

template <class T>
std::string Text(const halvorn::Result<T>& r) {
  return r.ok() ? "ok" : r.error().Text();
}

// The DACL of `path` in SDDL, or "" when it cannot be read.
std::wstring DaclSddl(const std::wstring& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return L"";
  }
  LPWSTR text = nullptr;
  std::wstring out;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

// Whether this file system keeps a DACL as it was set (Wine 8 keeps only Unix mode bits).
bool KeepsDacls(const std::wstring& folder) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedSddl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return false;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring path = folder;
  const DWORD err = ::SetNamedSecurityInfoW(
      path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  return err == ERROR_SUCCESS && DaclSddl(folder) == kProtectedSddl;
}

TEST(Files, StatusNotFoundOnlyForMissing) {
  ScratchDir d;
  ASSERT_TRUE(WriteBytes(d / L"there.msi", "x"));
  const std::string base = d.utf8();
  struct Case {
    std::string path;
    FileState want;
  } cases[] = {
      {base + "\\there.msi", FileState::kExists},
      {base, FileState::kExists},                               // a folder counts
      {base + "/there.msi", FileState::kExists},                // either separator
      {base + "\\absent.msi", FileState::kNotFound},            // file not found
      {base + "\\no\\such\\dir\\a.msi", FileState::kNotFound},  // path not found
      {base + "\\bad<name>.msi", FileState::kUnknown},          // invalid name: not "missing"
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(StatFile(c.path) == c.want)
        << c.path << " -> " << static_cast<int>(StatFile(c.path));
  }
}

TEST(Files, TrustedFolderCreatedRightsAreProtected) {
  ScratchDir control;
  if (!KeepsDacls(control.path())) {
    GTEST_SKIP()
        << "this file system does not keep DACLs (Wine): rights of created folders not checked";
  }
  ScratchDir d;
  const auto made =
      TrustedFolder::Open(d.utf8() + "\\Cisco\\Cisco Secure Client\\VPN\\Profile", true);
  ASSERT_TRUE(made.ok()) << Text(made);
  // Only the folder itself gets the protected list; those made on the way keep what their parent
  // hands down (less the users' create rights), so that a vendor's later folders get it too.
  const std::wstring profile = d / L"Cisco\\Cisco Secure Client\\VPN\\Profile";
  EXPECT_TRUE(DaclSddl(profile) == kProtectedSddl) << Narrow(DaclSddl(profile));
  for (const wchar_t* f :
       {L"Cisco", L"Cisco\\Cisco Secure Client", L"Cisco\\Cisco Secure Client\\VPN"}) {
    EXPECT_FALSE(DaclSddl(d / f) == kProtectedSddl) << Narrow(f) << ": " << Narrow(DaclSddl(d / f));
  }
}

// A junction made the Windows way: FSCTL_SET_REPARSE_POINT with a mount point to `target`.
bool MakeJunction(const std::wstring& at, const std::wstring& target) {
  if (!::CreateDirectoryW(at.c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring sub = L"\\??\\" + target;
  const USHORT sub_bytes = static_cast<USHORT>(sub.size() * sizeof(wchar_t));
  // Mount point layout: tag, data length, reserved, then four offsets/lengths and the names.
  std::vector<char> buf(8 + 8 + sub_bytes + 2 + 2);
  auto put16 = [&](size_t at16, USHORT v) { std::memcpy(buf.data() + at16, &v, 2); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, static_cast<USHORT>(buf.size() - 8));
  put16(8, 0);                                    // substitute name offset
  put16(10, sub_bytes);                           // substitute name length
  put16(12, static_cast<USHORT>(sub_bytes + 2));  // print name offset
  put16(14, 0);                                   // print name length
  std::memcpy(buf.data() + 16, sub.data(), sub_bytes);
  DWORD n = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                                    static_cast<DWORD>(buf.size()), nullptr, 0, &n, nullptr);
  ::CloseHandle(h);
  return ok && (Attributes(at) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Links and foreign owners in the chain. Wine 8 can make no reparse point; the fixture that ctest
// prepares (C:\halvorn-fixture: "link", a Unix link to a folder, which Wine lists as a reparse
// point, and "foreign", owned by another Unix user, which Wine shows as owned by S-1-5-7) stands
// in for them there.
TEST(Files, TrustedFolderRefusesLinksAndForeignOwners) {
  ScratchDir d;
  ASSERT_TRUE(::CreateDirectoryW((d / L"target").c_str(), nullptr));
  struct Case {
    std::string path;
    std::string want;
  };
  std::vector<Case> cases;
  if (MakeJunction(d / L"junction", d / L"target")) {
    cases.push_back({d.utf8() + "\\junction\\Profile",
                     "untrusted folder " + d.utf8() + "\\junction: is a link"});
  } else {
    std::fprintf(stderr, "  note: no junction can be made here\n");
  }
  const std::wstring fixture = L"C:\\halvorn-fixture";
  if (Attributes(fixture + L"\\link") != INVALID_FILE_ATTRIBUTES) {
    cases.push_back({"C:\\halvorn-fixture\\link\\Profile",
                     "untrusted folder C:\\halvorn-fixture\\link: is a link"});
  }
  if (Attributes(fixture + L"\\foreign") != INVALID_FILE_ATTRIBUTES) {
    cases.push_back({"C:\\halvorn-fixture\\foreign\\Profile",
                     "untrusted folder C:\\halvorn-fixture\\foreign: owned by S-1-5-7"});
  }
  if (cases.empty()) GTEST_SKIP() << "neither a junction nor the fixture of links is available";
  for (const auto& c : cases) {
    const auto r = TrustedFolder::Open(c.path, true);
    EXPECT_TRUE(!r.ok() && r.error().Text() == c.want) << c.path << ": " << Text(r);
  }
  // Nothing was created through the link.
  EXPECT_TRUE(Attributes(d / L"target\\Profile") == INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(Attributes(fixture + L"\\target\\Profile") == INVALID_FILE_ATTRIBUTES);
}

TEST(Files, HeldFileIsSharedForReadingAndRemovedReadOnly) {
  ScratchDir d;
  ASSERT_TRUE(WriteBytes(d / L"cert.pfx", "p12"));
  ASSERT_TRUE(::SetFileAttributesW((d / L"cert.pfx").c_str(), FILE_ATTRIBUTE_READONLY));
  auto held = HeldFile::Open(d.utf8() + "\\cert.pfx");
  ASSERT_TRUE(held.ok()) << Text(held);
  // While held: a tool may read it with read sharing only (as PowerShell does), nobody may write.
  HANDLE reader = ::CreateFileW((d / L"cert.pfx").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  EXPECT_TRUE(reader != INVALID_HANDLE_VALUE) << "read while held: " << ::GetLastError();
  if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
  HANDLE writer = ::CreateFileW((d / L"cert.pfx").c_str(), FILE_WRITE_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  EXPECT_TRUE(writer == INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);

  const auto removed = held.value().Remove();
  EXPECT_FALSE(removed) << Text(removed);
  EXPECT_TRUE(Attributes(d / L"cert.pfx") == INVALID_FILE_ATTRIBUTES);
}

bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The VPN agent holds the old profile open, sharing delete. With POSIX semantics (Windows 10 1607
// and later, on NTFS) the profile is replaced all the same, and the agent reads the old one until
// it lets go. Wine 8 knows no such semantics and refuses the rename as older Windows does: there
// the replace fails cleanly, with the old file intact and no temporary file left.
TEST(Files, TrustedFolderReplacesAFileHeldOpen) {
  ScratchDir d;
  auto folder = TrustedFolder::Open(d.utf8(), false);
  ASSERT_TRUE(folder.ok()) << Text(folder);
  const auto& f = folder.value();
  ASSERT_FALSE(f.Replace("profile.xml", "old"));
  const HANDLE held = ::CreateFileW((d / L"profile.xml").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto replaced = f.Replace("profile.xml", "newer");
  char bytes[8] = {};
  DWORD n = 0;
  EXPECT_TRUE(::ReadFile(held, bytes, sizeof bytes, &n, nullptr));
  ::CloseHandle(held);
  EXPECT_EQ(std::string(bytes, n), "old");
  if (UnderWine()) {
    EXPECT_TRUE(replaced.has_value());
    EXPECT_TRUE(ReadBytes(d / L"profile.xml") == "old");
  } else {
    EXPECT_FALSE(replaced) << Text(replaced);
    EXPECT_TRUE(ReadBytes(d / L"profile.xml") == "newer");
  }
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileW((d / L".halvorn-*").c_str(), &fd);
  EXPECT_TRUE(h == INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) ::FindClose(h);
}

TEST(Files, HeldFileRemovalFollowsTheFileNotThePath) {
  // Wine deletes a file by the Unix path it was opened under, whatever the handle: there the
  // file now at that path would go, and the case cannot show what Windows does.
  if (UnderWine()) GTEST_SKIP() << "Wine deletes through the path a file was opened under";
  ScratchDir d;
  ASSERT_TRUE(::CreateDirectoryW((d / L"certs").c_str(), nullptr));
  ASSERT_TRUE(WriteBytes(d / L"certs\\cert.pfx", "p12"));
  auto held = HeldFile::Open(d.utf8() + "\\certs\\cert.pfx");
  ASSERT_TRUE(held.ok()) << Text(held);
  // The caller swaps the folder away and puts another file at the old path.
  ASSERT_TRUE(::MoveFileW((d / L"certs").c_str(), (d / L"moved").c_str()));
  ASSERT_TRUE(::CreateDirectoryW((d / L"certs").c_str(), nullptr));
  ASSERT_TRUE(WriteBytes(d / L"certs\\cert.pfx", "other"));

  const auto removed = held.value().Remove();
  EXPECT_FALSE(removed) << Text(removed);
  EXPECT_TRUE(Attributes(d / L"moved\\cert.pfx") == INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(ReadBytes(d / L"certs\\cert.pfx") == "other");
}

}  // namespace
