// File status, reading, deletion and the atomic replacement on the real (Wine) file system.
#include "platform/files.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "check.h"
#include "ops_util.h"
#include "platform/safe_write.h"
#include "platform/win32/win_error_win32.h"

namespace {

using halvorn::platform::CreateFolders;
using halvorn::platform::FileState;
using halvorn::platform::IsNotFound;
using halvorn::platform::ReadWholeFile;
using halvorn::platform::RemoveFile;
using halvorn::platform::ReplaceFileAtomically;
using halvorn::platform::StatFile;
using halvorn::platform::win32::Narrow;
using halvorn::wintest::ReadBytes;
using halvorn::wintest::ScratchDir;
using halvorn::wintest::WriteBytes;

DWORD Attributes(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str());
}

TEST_CASE(files_status_not_found_only_for_missing) {
  ScratchDir d;
  REQUIRE(WriteBytes(d / L"there.msi", "x"));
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
    CHECK_MSG(StatFile(c.path) == c.want, c.path << " -> " << static_cast<int>(StatFile(c.path)));
  }
}

TEST_CASE(files_read_and_remove) {
  ScratchDir d;
  const std::string bytes("uuid\r\n\0\xff", 8);
  REQUIRE(WriteBytes(d / L"uuid", bytes));
  const auto got = ReadWholeFile(d.utf8() + "\\uuid");
  REQUIRE(got.ok());
  CHECK(got.value() == bytes);

  const auto missing = ReadWholeFile(d.utf8() + "\\absent");
  REQUIRE(!missing.ok());
  CHECK(IsNotFound(missing.error()));
  CHECK_EQ(missing.error().Text(),
           "open " + d.utf8() +
               "\\absent: " + halvorn::platform::win32::SystemMessage(ERROR_FILE_NOT_FOUND));

  // A read-only PKCS #12 file loses the attribute and goes.
  REQUIRE(WriteBytes(d / L"cert.pfx", "p12"));
  REQUIRE(::SetFileAttributesW((d / L"cert.pfx").c_str(), FILE_ATTRIBUTE_READONLY));
  CHECK(!RemoveFile(d.utf8() + "\\cert.pfx").has_value());
  CHECK(Attributes(d / L"cert.pfx") == INVALID_FILE_ATTRIBUTES);
  const auto again = RemoveFile(d.utf8() + "\\cert.pfx");
  REQUIRE(again.has_value());
  CHECK(IsNotFound(*again));
}

TEST_CASE(files_create_folders_with_parents) {
  ScratchDir d;
  const std::string deep = d.utf8() + "\\Cisco\\Cisco Secure Client\\VPN\\Profile";
  CHECK(!CreateFolders(deep).has_value());
  CHECK(!CreateFolders(deep + "\\").has_value());  // existing: fine
  CHECK((Attributes(d / L"Cisco\\Cisco Secure Client\\VPN\\Profile") & FILE_ATTRIBUTE_DIRECTORY) !=
        0);
  REQUIRE(WriteBytes(d / L"file", "x"));
  const auto err = CreateFolders(d.utf8() + "\\file\\sub");
  CHECK(err.has_value());
  ::RemoveDirectoryW((d / L"Cisco\\Cisco Secure Client\\VPN\\Profile").c_str());
  ::RemoveDirectoryW((d / L"Cisco\\Cisco Secure Client\\VPN").c_str());
  ::RemoveDirectoryW((d / L"Cisco\\Cisco Secure Client").c_str());
  ::RemoveDirectoryW((d / L"Cisco").c_str());
}

TEST_CASE(files_replace_atomically) {
  ScratchDir d;
  const std::string dir = d.utf8();
  const std::string content("<xml>\r\n\xEF\xBB\xBF\0tail", 16);
  REQUIRE(!ReplaceFileAtomically(dir, "Staff-VPN- Main.xml", content).has_value());
  CHECK(ReadBytes(d / L"Staff-VPN- Main.xml") == content);
  // Shorter content replaces the whole file.
  REQUIRE(!ReplaceFileAtomically(dir, "Staff-VPN- Main.xml", "short").has_value());
  CHECK(ReadBytes(d / L"Staff-VPN- Main.xml") == "short");
  const DWORD attrs = Attributes(d / L"Staff-VPN- Main.xml");
  CHECK((attrs &
         (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_REPARSE_POINT)) == 0);

  // A device name stays a plain file in the folder; names with dots are kept as they are.
  REQUIRE(!ReplaceFileAtomically(dir, "CON.xml", "con").has_value());
  CHECK(ReadBytes(L"\\\\?\\" + (d / L"CON.xml")) == "con");
  ::DeleteFileW((L"\\\\?\\" + (d / L"CON.xml")).c_str());

  // Names that would leave the folder or name a stream are refused.
  for (const char* bad : {"..", ".", "a\\b.xml", "a/b.xml", "x.xml:stream", ""}) {
    CHECK_MSG(ReplaceFileAtomically(dir, bad, "x").has_value(), bad);
  }
  // No temporary file is left behind.
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileW((d / L".halvorn-*").c_str(), &fd);
  CHECK(h == INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) ::FindClose(h);
}

TEST_CASE(files_replace_refuses_a_reparse_point) {
  ScratchDir d;
  REQUIRE(WriteBytes(d / L"victim.txt", "keep"));
  // Wine 8 reports success for CreateSymbolicLinkW without making a link, and refuses
  // FSCTL_SET_REPARSE_POINT: there the case can only report that it did not run.
  ::CreateSymbolicLinkW((d / L"link.xml").c_str(), (d / L"victim.txt").c_str(),
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD attrs = Attributes(d / L"link.xml");
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    std::fprintf(stderr, "  SKIPPED: no reparse point can be made here\n");
    return;
  }
  const auto err = ReplaceFileAtomically(d.utf8(), "link.xml", "evil");
  REQUIRE(err.has_value());
  CHECK_MSG(err->Text().find("reparse point") != std::string::npos, err->Text());
  CHECK(ReadBytes(d / L"victim.txt") == "keep");
  ::DeleteFileW((d / L"link.xml").c_str());
}

}  // namespace
