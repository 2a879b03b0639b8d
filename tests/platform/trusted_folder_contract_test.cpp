// The trusted folder's contract (platform/files/trusted_folder.h), one source for both backends:
// the POSIX stand-in inside a machine prefix and the Windows folders (support/contract_fixture.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/trusted_folder.h"
#include "support/contract_fixture.h"

namespace halvorn::testing {
namespace {

using contract::ScratchFolder;
using platform::IsNotFound;
using platform::TrustedFolder;

std::string Text(const MaybeError& e) {
  return e ? e->Text() : "no error";
}

template <class T>
std::string Text(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().Text();
}

TEST(TrustedFolderContract, OpensExistingFoldersAndCreatesMissingOnes) {
  ScratchFolder d;
  const std::string deep = d / "Cisco\\Cisco Secure Client\\VPN\\Profile";
  const auto missing = TrustedFolder::Open(deep, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Text();
  EXPECT_FALSE(d.Exists("Cisco"));

  const auto made = TrustedFolder::Open(deep, true);
  ASSERT_TRUE(made.ok()) << Text(made);
  EXPECT_EQ(made.value().path(), deep);
  EXPECT_EQ(d.List("Cisco\\Cisco Secure Client\\VPN"), std::vector<std::string>{"Profile"});
  EXPECT_TRUE(TrustedFolder::Open(deep, false).ok());
  EXPECT_TRUE(TrustedFolder::Open(d / "Cisco/Cisco Secure Client", false).ok())
      << "either separator";

  // A file where a folder belongs, and a way out of the folder.
  d.WriteFile("file", "x");
  EXPECT_FALSE(TrustedFolder::Open(d / "file\\sub", true).ok());
  EXPECT_FALSE(TrustedFolder::Open(d / "..\\x", true).ok());
  EXPECT_FALSE(d.Exists("file\\sub"));
}

TEST(TrustedFolderContract, ReplaceWritesExactlyTheBytes) {
  ScratchFolder d;
  auto folder = TrustedFolder::Open(d.path(), false);
  ASSERT_TRUE(folder.ok()) << Text(folder);
  const auto& f = folder.value();
  const std::string name = "Staff-VPN- Main.xml";
  const std::string content("<xml>\r\n\xEF\xBB\xBF\0tail\n", 17);
  ASSERT_FALSE(f.Replace(name, content)) << "new file";
  EXPECT_EQ(d.ReadFile(name), content);

  // Shorter content replaces the whole file, a read-only one too, and what results is an
  // ordinary file.
  d.MakeReadOnly(name);
  const auto over = f.Replace(name, "short");
  EXPECT_FALSE(over) << Text(over);
  EXPECT_EQ(d.ReadFile(name), "short");
  EXPECT_FALSE(d.IsReadOnly(name));
  // Nothing else is left in the folder: no temporary file.
  EXPECT_EQ(d.List(), std::vector<std::string>{name});
}

TEST(TrustedFolderContract, NamesMustStayInsideTheFolder) {
  ScratchFolder d;
  d.MakeFolder("inner");
  d.WriteFile("x.xml", "outside");  // what "..\\x.xml" would reach
  auto folder = TrustedFolder::Open(d / "inner", false);
  ASSERT_TRUE(folder.ok()) << Text(folder);
  // One rule on every platform: no separator, colon (a stream on Windows), wildcard or NUL.
  for (const std::string& bad : std::vector<std::string>{
           "..", ".", "..\\x.xml", "../x.xml", "a\\b.xml", "a/b.xml", "", "a:b.xml", "a*.xml",
           "a?.xml", "<a>.xml", "a|b.xml", "a\"b.xml", std::string("a\0b.xml", 7)}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(folder.value().Replace(bad, "x").has_value());
    EXPECT_FALSE(folder.value().ReadFile(bad, 10).ok());
  }
  EXPECT_EQ(d.List(), (std::vector<std::string>{"inner", "x.xml"}));
  EXPECT_TRUE(d.List("inner").empty());
}

TEST(TrustedFolderContract, ReadFileKeepsToItsLimit) {
  ScratchFolder d;
  d.WriteFile("uuid", "12345");
  d.MakeFolder("sub");
  auto folder = TrustedFolder::Open(d.path(), false);
  ASSERT_TRUE(folder.ok()) << Text(folder);
  const auto& f = folder.value();

  const auto whole = f.ReadFile("uuid", 5);
  ASSERT_TRUE(whole.ok()) << Text(whole);
  EXPECT_EQ(whole.value(), "12345");
  const auto over = f.ReadFile("uuid", 4);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), "read " + (d / "uuid") + ": larger than 4 bytes");
  const auto absent = f.ReadFile("absent", 10);
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(IsNotFound(absent.error())) << absent.error().Text();
  const auto dir = f.ReadFile("sub", 10);
  ASSERT_FALSE(dir.ok());
  EXPECT_FALSE(IsNotFound(dir.error())) << dir.error().Text();
}

// A link anywhere below the drive root could send the helper's writes elsewhere.
TEST(TrustedFolderContract, LinksAreNeverFollowed) {
  ScratchFolder d;
  d.MakeFolder("target");
  if (!d.MakeFolderLink("link", "target")) GTEST_SKIP() << "no link can be made here";
  const auto through = TrustedFolder::Open(d / "link\\Profile", true);
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error().Text(), "untrusted folder " + (d / "link") + ": is a link");
  EXPECT_FALSE(d.Exists("target\\Profile"));

  // A link at a file's name counts as no file at all.
  auto folder = TrustedFolder::Open(d.path(), false);
  ASSERT_TRUE(folder.ok()) << Text(folder);
  const auto read = folder.value().ReadFile("link", 10);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(IsNotFound(read.error())) << read.error().Text();
}

// Whoever owns a folder can swap what is inside it at any time.
TEST(TrustedFolderContract, ForeignOwnedFoldersAreRefused) {
  ScratchFolder d;
  if (!d.MakeForeignFolder("foreign")) GTEST_SKIP() << "no folder can be given away here";
  const auto r = TrustedFolder::Open(d / "foreign\\Profile", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "untrusted folder " + (d / "foreign") + ": owned by " + d.ForeignOwner());
  EXPECT_FALSE(d.Exists("foreign\\Profile"));
}

}  // namespace
}  // namespace halvorn::testing
