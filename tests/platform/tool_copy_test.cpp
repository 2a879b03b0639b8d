// Copies of held files for tools (POSIX): private to root, bounded, and gone with their owner;
// key material overwritten before it goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/files/held_file.h"
#include "platform/files/paths.h"
#include "platform/posix/unique_fd_posix.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace halvorn::testing {
namespace {

using platform::HeldFile;

// Points HALVORN_PREFIX at a temporary directory, so that the Windows paths used in the tests map
// to native files below it.
class ToolCopyPosix : public ::testing::Test {
 protected:
  // Writes the file at its native place but returns the Windows path, so a call can be nested
  // directly in HeldFile::Open.
  std::string Make(const std::string& windows_path, const std::string& bytes) {
    WriteFile(platform::NativePath(windows_path), bytes);
    return windows_path;
  }
  // Must be declared before prefix_env_, whose initializer reads its path; it also outlives it,
  // since members are destroyed in reverse order.
  TempDir prefix_;
  ScopedEnv prefix_env_{"HALVORN_PREFIX", prefix_.path()};
};

TEST_F(ToolCopyPosix, CopyIsPrivateAndWipedBeforeItGoes) {
  auto held = HeldFile::Open(Make("C:\\certs\\machine.pfx", "private key"));
  ASSERT_TRUE(held.ok()) << held.error().Text();
  auto copy = held.value().CopyForTool(true);
  ASSERT_TRUE(copy.ok()) << copy.error().Text();
  const std::string native = platform::NativePath(copy.value().path);
  struct stat folder {
  }, file{};
  ASSERT_EQ(::stat(std::filesystem::path(native).parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(native.c_str(), &file), 0);
  // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so any of those
  // being set would fail the check too.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  // What is left in the copy's blocks once it has gone, seen through a descriptor of our own.
  platform::UniqueFd watch(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
  // The descriptor has to be open before the copy goes: on POSIX an unlinked file's content stays
  // readable through descriptors already open, while its name can no longer be opened.
  ASSERT_GE(watch.get(), 0);
  { auto gone = std::move(copy.value()); }
  EXPECT_FALSE(std::filesystem::exists(native));
  char buf[32] = {};
  const ssize_t n = ::pread(watch.get(), buf, sizeof buf, 0);
  // "private key" is 11 bytes long, so exactly 11 zero bytes must remain. A file merely cut to
  // length 0 would fail as well. The max turns a failed read's -1 into an empty string instead of
  // a huge size.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), std::string(11, '\0'));
  // The caller's file is untouched.
  EXPECT_TRUE(std::filesystem::exists(platform::NativePath("C:\\certs\\machine.pfx")));
}

TEST_F(ToolCopyPosix, CopyWithoutWipeKeepsNothingBehindEither) {
  auto held = HeldFile::Open(Make("C:\\net\\wired.xml", "profile"));
  ASSERT_TRUE(held.ok()) << held.error().Text();
  std::string native;
  {
    // The copy lives only in this block; its path is kept outside to check after the block that
    // the file has gone.
    auto copy = held.value().CopyForTool(false);
    ASSERT_TRUE(copy.ok()) << copy.error().Text();
    native = platform::NativePath(copy.value().path);
    // Unmask puts the caller's path where the text names the copy's, so a message about the copy
    // reads as one about the original file.
    EXPECT_EQ(copy.value().Unmask("bad file " + copy.value().path + ".", "C:\\net\\wired.xml"),
              "bad file C:\\net\\wired.xml.");
  }
  EXPECT_FALSE(std::filesystem::exists(native));
}

// No file is held here: the empty copy is made from a path alone, and the test never creates that
// path.
TEST_F(ToolCopyPosix, EmptyCopyStandsInForWhatIsNoRegularFile) {
  auto copy = HeldFile::EmptyCopyForTool("C:\\certs");
  ASSERT_TRUE(copy.ok()) << copy.error().Text();
  EXPECT_EQ(std::filesystem::file_size(platform::NativePath(copy.value().path)), 0u);
}

}  // namespace
}  // namespace halvorn::testing
