// The access list of a folder TrustedFolder creates on the way to its own, through its seam: Wine
// keeps no access lists on files (only Unix mode bits), so the lists are given here as Windows
// hands them down, and the result is compared as the system writes it in SDDL.
#include <windows.h>
//
#include <gtest/gtest.h>
#include <sddl.h>

#include <string>

#include "platform/files/trusted_folder_win32.h"
#include "platform/win32/win_error_win32.h"

namespace {

namespace win32 = halvorn::platform::win32;

// The DACL part of `sddl`, as the system writes it back.
std::string Normal(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return "unparsable";
  }
  LPWSTR text = nullptr;
  std::string out = "unprintable";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = win32::Narrow(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

// The list `acl`, set protected, as the system writes it.
std::string Protected(std::vector<BYTE>& acl) {
  SECURITY_DESCRIPTOR sd;
  ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE);
  ::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          &sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return "unprintable";
  }
  std::string out = win32::Narrow(text);
  ::LocalFree(text);
  return out;
}

// C:\ProgramData hands every new folder Users' right to create files and folders (CI, 0x116:
// add file, add subfolder, write attributes and extended attributes); a folder the helper makes
// on the way keeps every inherited entry but that right, and one that gives no such right to an
// ordinary user keeps inheriting untouched.
TEST(TrustedFolderAcl, InheritedListWithoutUsersCreateRights) {
  const struct {
    const char* what;
    const wchar_t* inherited;
    const wchar_t* want;  // nullptr: left to inherit as it is
  } cases[] = {
      {"below ProgramData",
       L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)"
       L"(A;CIID;0x116;;;BU)",
       L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)"
       L"(A;CI;0x110;;;BU)"},
      {"generic write, and an entry that was all create rights",
       L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;GW;;;AU)(A;CIIOID;0x6;;;WD)",
       L"D:P(A;OICI;FA;;;SY)(A;OICI;0x120110;;;AU)"},
      {"deny entries and the machine's accounts kept as they are",
       L"D:AI(D;OICIID;WD;;;S-1-5-21-1-2-3-1001)(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)"
       L"(A;OICIID;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
       L"(A;OICIID;FA;;;S-1-5-21-1-2-3-1001)",
       L"D:P(D;OICI;WD;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)"
       L"(A;OICI;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
       L"(A;OICI;0x1f01f9;;;S-1-5-21-1-2-3-1001)"},
      {"no user may create: untouched",
       L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)(A;OIIOID;GW;;;BU)",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.inherited, SDDL_REVISION_1,
                                                                       &sd, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    auto kept = win32::WithoutUserCreateRights(dacl);
    ::LocalFree(sd);
    ASSERT_TRUE(kept.ok()) << kept.error().Text();
    if (c.want == nullptr) {
      EXPECT_FALSE(kept.value().has_value()) << Protected(*kept.value());
      continue;
    }
    ASSERT_TRUE(kept.value().has_value());
    EXPECT_EQ(Protected(*kept.value()), Normal(c.want));
  }
}

}  // namespace
