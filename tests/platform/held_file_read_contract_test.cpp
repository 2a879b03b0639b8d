// Reading a held file (platform/files/held_file.h, ReadAll), one source for both backends: the
// bytes come through the held handle from offset 0, and never more than the limit and one byte.
#include <gtest/gtest.h>

#include <string>

#include "platform/files/held_file.h"
#include "support/contract_fixture.h"

namespace halvorn::testing {
namespace {

using contract::ScratchFolder;
using platform::HeldFile;

TEST(HeldFileReadContract, ReadsUpToTheLimitAndRefusesMore) {
  ScratchFolder d;
  const std::string content = std::string(70000, 'a') + "tail";  // more than one read's worth
  d.WriteFile("root.cer", content);
  d.WriteFile("empty.cer", "");
  auto held = HeldFile::Open(d / "root.cer");
  ASSERT_TRUE(held.ok()) << held.error().Text();
  const struct {
    size_t limit;
    bool ok;
  } cases[] = {{content.size(), true},
               {content.size() + 1, true},
               {content.size() - 1, false},
               {10, false},
               {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const auto got = held.value().ReadAll(c.limit);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got.value(), content);
    } else {
      EXPECT_EQ(got.error().Text(),
                "read " + (d / "root.cer") + ": larger than " + std::to_string(c.limit) + " bytes");
    }
  }
  auto empty = HeldFile::Open(d / "empty.cer");
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  const auto none = empty.value().ReadAll(0);
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_EQ(none.value(), "");
}

}  // namespace
}  // namespace halvorn::testing
