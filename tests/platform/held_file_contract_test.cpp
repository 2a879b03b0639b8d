// The held file's contract (platform/files/held_file.h) for opening and removing, one source for
// both backends (support/contract_fixture.h).
#include <gtest/gtest.h>

#include <string>

#include "platform/files/files.h"
#include "platform/files/held_file.h"
#include "support/contract_fixture.h"

namespace halvorn::testing {
namespace {

using contract::ScratchFolder;
using platform::HeldFile;
using platform::IsNotFound;

TEST(HeldFileContract, RemovesTheHeldFileReadOnlyToo) {
  ScratchFolder d;
  d.WriteFile("cert.pfx", "p12");
  d.MakeReadOnly("cert.pfx");
  auto held = HeldFile::Open(d / "cert.pfx");
  ASSERT_TRUE(held.ok()) << held.error().Text();
  // Others may still read it while it is held.
  EXPECT_EQ(d.ReadFile("cert.pfx"), "p12");
  const auto removed = held.value().Remove();
  EXPECT_FALSE(removed) << removed->Text();
  EXPECT_FALSE(d.Exists("cert.pfx"));
}

TEST(HeldFileContract, OpensOnlyRegularFiles) {
  ScratchFolder d;
  const auto absent = HeldFile::Open(d / "absent.pfx");
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(IsNotFound(absent.error())) << absent.error().Text();
  const auto folder = HeldFile::Open(d.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Text(), "open " + d.path() + ": not a regular file");
}

// A link at the name is not followed: to the helper it is no file at all.
TEST(HeldFileContract, LinkAtTheNameCountsAsNotFound) {
  ScratchFolder d;
  d.MakeFolder("target");
  if (!d.MakeFolderLink("cert.pfx", "target")) GTEST_SKIP() << "no link can be made here";
  const auto r = HeldFile::Open(d / "cert.pfx");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsNotFound(r.error())) << r.error().Text();
}

}  // namespace
}  // namespace halvorn::testing
