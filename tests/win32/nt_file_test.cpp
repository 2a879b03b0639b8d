// The two judgements the held file makes of what it opened, through their seams: which reparse
// points are links, and which volumes are remote. Wine has no remote volumes and no cloud
// placeholders to open, so the tags and characteristics are given here as Windows reports them.
#include <windows.h>
//
#include <gtest/gtest.h>

#include "platform/files/nt_file_win32.h"
#include "platform/win32/unique_handle_win32.h"

namespace {

namespace win32 = halvorn::platform::win32;

TEST(NtFile, OnlyNameSurrogateReparsePointsAreLinks) {
  constexpr DWORD kReparse = FILE_ATTRIBUTE_REPARSE_POINT;
  const struct {
    const char* what;
    DWORD attributes;
    DWORD tag;
    bool link;
  } cases[] = {
      {"symbolic link", kReparse, 0xA000000C, true},          // IO_REPARSE_TAG_SYMLINK
      {"junction", kReparse, 0xA0000003, true},               // IO_REPARSE_TAG_MOUNT_POINT
      {"app execution alias", kReparse, 0x8000001B, false},   // IO_REPARSE_TAG_APPEXECLINK
      {"OneDrive placeholder", kReparse, 0x9000001A, false},  // IO_REPARSE_TAG_CLOUD_6
      {"deduplicated file", kReparse, 0x80000013, false},     // IO_REPARSE_TAG_DEDUP
      {"WOF-compressed file", kReparse, 0x80000017, false},   // IO_REPARSE_TAG_WOF
      {"plain file", FILE_ATTRIBUTE_NORMAL, 0, false},
      {"tag without the attribute", FILE_ATTRIBUTE_NORMAL, 0xA000000C, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win32::IsLinkReparse(c.attributes, c.tag), c.link) << c.what;
  }
}

TEST(NtFile, RemoteVolumesAreTheOnesMarkedRemote) {
  EXPECT_TRUE(win32::IsRemoteVolume(0x10));         // FILE_REMOTE_DEVICE: a mapped share
  EXPECT_TRUE(win32::IsRemoteVolume(0x10 | 0x40));  // … that is also virtual (WebDAV)
  EXPECT_FALSE(win32::IsRemoteVolume(0));
  EXPECT_FALSE(win32::IsRemoteVolume(0x1 | 0x20 | 0x40));  // removable, mounted, virtual
  // The volume of a local file as the system reports it.
  wchar_t exe[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  win32::UniqueHandle h(::CreateFileW(exe, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(h.valid());
  const auto device = win32::VolumeCharacteristics(h.get(), "stat");
  ASSERT_TRUE(device.ok()) << device.error().Text();
  EXPECT_FALSE(win32::IsRemoteVolume(device.value()));
}

}  // namespace
