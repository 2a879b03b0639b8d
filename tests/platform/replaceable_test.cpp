/*
 * Checks which owners, modes and links make a program count as changeable by ordinary users. One
 * table drives it: each case gets a new directory tree in which only the owner has write access,
 * makes one change to it, and compares the answer of OrdinaryUsersCanChange for the program's
 * path. Cases that give a file or folder to another user run only as root. A path that does not
 * exist must give an error and not an answer.
 */
#include "platform/process/replaceable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.h"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;

// The program at <tmp>/above/folder/prog, each set up by the case.
struct Layout {
  // Must stay the first member: members are initialized in declaration order, and each path below
  // is built from the one before it.
  TempDir root;
  std::string above = root / "above";
  std::string folder = above + "/folder";
  std::string prog = folder + "/prog";
  Layout() {
    // The modes of new folders depend on the umask, so each one, the temporary root included, is
    // then set to 0755 explicitly.
    fs::create_directories(folder);
    ::chmod(root.path().c_str(), 0755);
    ::chmod(above.c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    WriteFile(prog, "exe", 0755);
  }
};

TEST(OrdinaryUsersCanChange, OwnerAndModeOfTheFileAndEveryFolderAbove) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(Layout&)> change;
    bool want;
    bool needs_root = false;
  } cases[] = {
      {"only its owner writes anything", [](Layout&) {}, false},
      {"the file is writable by all", [](Layout& l) { ::chmod(l.prog.c_str(), 0757); }, true},
      {"the file is writable by a group other than root's",
       [](Layout& l) {
         ::chmod(l.prog.c_str(), 0775);
         // The -1 keeps the owner. An unprivileged user outside group 100 cannot hand the file to
         // it; the file then becomes writable by all, so the expected answer stays true either
         // way.
         if (::chown(l.prog.c_str(), -1, 100) != 0) ::chmod(l.prog.c_str(), 0777);
       },
       true},
      {"its folder is writable by all", [](Layout& l) { ::chmod(l.folder.c_str(), 0777); }, true},
      // Sticky: nobody may replace the program, but anyone may plant a file beside it.
      {"its folder is writable by all, sticky", [](Layout& l) { ::chmod(l.folder.c_str(), 01777); },
       true},
      {"a folder above is writable by all", [](Layout& l) { ::chmod(l.above.c_str(), 0777); },
       true},
      // As /tmp: others may add entries but not rename ours.
      {"a folder above is writable by all, sticky",
       [](Layout& l) { ::chmod(l.above.c_str(), 01777); }, false},
      {"the program is a link",
       [](Layout& l) {
         // The real file stays in the same folder with its mode unchanged, so only the link at the
         // program's path can turn the answer to true.
         fs::rename(l.prog, l.folder + "/real");
         fs::create_symlink(l.folder + "/real", l.prog);
       },
       true},
      {"another user owns the file",
       [](Layout& l) { ASSERT_EQ(::chown(l.prog.c_str(), 65534, -1), 0); }, true, true},
      {"another user owns a folder above",
       [](Layout& l) { ASSERT_EQ(::chown(l.above.c_str(), 65534, -1), 0); }, true, true},
  };
  for (const auto& c : cases) {
    // Giving a file to another user takes root's privilege, so these cases are passed over without
    // it.
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.name);
    Layout l;
    c.change(l);
    auto got = platform::OrdinaryUsersCanChange(l.prog);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got.value(), c.want);
  }
  EXPECT_FALSE(platform::OrdinaryUsersCanChange("/nonexistent/prog").ok());
}

}  // namespace
}  // namespace halvorn::testing
