// A NUL inside an argument or an environment value would cut it short; the runner refuses such a
// run as a start failure naming the program.
#include <gtest/gtest.h>

#include <string>

#include "platform/process/process.h"
#include "support/fake_tools.h"

namespace halvorn::testing {
namespace {

TEST(ProcessNulTest, ArgumentOrEnvironmentWithNulIsRefusedBeforeStart) {
  FakeTools fakes;
  fakes.Add("tool.exe");
  FakeTools::ScopedPath path(fakes);
  CancelContext live;
  const std::string nul("a\0b", 3);
  struct Case {
    platform::ProcessSpec spec;
    std::string want;
  } cases[] = {
      {{"tool.exe", {"ok", nul}, {}, false}, "exec: \"tool.exe\": NUL byte in argument"},
      {{"tool.exe", {}, {{"HALVORN_X", nul}}, false},
       "exec: \"tool.exe\": NUL byte in environment variable \"HALVORN_X\""},
      {{"tool.exe", {}, {{nul, "v"}}, true},
       "exec: \"tool.exe\": NUL byte in environment variable \"a\\x00b\""},
  };
  for (const auto& c : cases) {
    const auto res = platform::RunProcess(live, c.spec);
    EXPECT_FALSE(res.started);
    ASSERT_TRUE(res.start_error.has_value());
    EXPECT_EQ(res.start_error->Text(), c.want);
  }
  EXPECT_EQ(fakes.CallCount("tool.exe"), 0u);
}

}  // namespace
}  // namespace halvorn::testing
