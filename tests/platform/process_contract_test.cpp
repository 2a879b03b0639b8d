// The process runner's contract (platform/process/process.h), one source for both backends: the
// POSIX stand-in with shell-script fakes and the Windows runner with fake_tool.exe
// (support/contract_fixture.h).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "platform/process/process.h"
#include "support/contract_fixture.h"

namespace halvorn::testing {
namespace {

using contract::FakeTool;
using contract::ToolScript;
using platform::ProcessResult;
using platform::ProcessSpec;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

ProcessResult RunToEnd(const ProcessSpec& spec) {
  CancelContext ctx;
  return platform::RunProcess(ctx, spec);
}

std::string Why(const ProcessResult& r) {
  return r.start_error ? r.start_error->Text() : "no start error";
}

long long Millis(Clock::duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

TEST(ProcessContract, ArgumentsReachTheToolExactly) {
  // One argument each, whatever a shell or a command-line parser would make of it.
  const std::vector<std::string> args = {
      "",
      "two words",
      "say \"hi\"",
      "'single'",
      "trailing\\",
      "C:\\Program Files\\x\\",
      "\\\\\"",
      "\"",
      "interface=Ethernet 2",
      "$x; `y` & | < > ^ %PATH% !x!",
      "*.msi",
      "tab\there",
      "new\nline",
      "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5",
      "-",
  };
  FakeTool tool;
  const auto r = RunToEnd(tool.Spec({}, args));
  ASSERT_TRUE(r.started) << Why(r);
  EXPECT_EQ(r.exit_code, 0u);
  const auto calls = tool.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], args);
}

TEST(ProcessContract, ExitCodesAre32Bit) {
  FakeTool tool;
  for (const uint32_t code : {0u, 1u, 3010u, 0xC0000409u}) {
    SCOPED_TRACE(code);
    ToolScript script;
    script.exit_code = code;
    const auto r = RunToEnd(tool.Spec(script));
    ASSERT_TRUE(r.started) << Why(r);
    EXPECT_EQ(r.exit_code, code);
  }
}

// Standard output and error arrive as one text in write order, none of it lost, also past what
// one read of the pipe takes.
TEST(ProcessContract, OutputAndErrorsShareOneStreamInWriteOrder) {
  std::string big(30000, 'x');  // within what one Windows environment value holds
  for (size_t i = 0; i < big.size(); i += 100) big[i] = '\n';
  const struct {
    const char* name;
    std::vector<ToolScript::Write> writes;
    std::string want;
  } cases[] = {
      {"interleaved", {{false, "one "}, {true, "two "}, {false, "three\n"}}, "one two three\n"},
      {"nothing", {}, ""},
      {"large", {{false, big}, {true, "end"}}, big + "end"},
  };
  FakeTool tool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolScript script;
    script.writes = c.writes;
    const auto r = RunToEnd(tool.Spec(script));
    ASSERT_TRUE(r.started) << Why(r);
    EXPECT_EQ(r.output.size(), c.want.size());
    EXPECT_TRUE(r.output == c.want) << r.output.substr(0, 200);
  }
}

// A grandchild keeping the output open neither holds the call once the tool has ended nor
// survives it.
TEST(ProcessContract, DescendantsNeitherHoldNorOutliveTheCall) {
  FakeTool tool;
  ToolScript script;
  script.grandchild = true;
  script.exit_code = 7;
  const auto start = Clock::now();
  const auto r = RunToEnd(tool.Spec(script));
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r.started) << Why(r);
  EXPECT_EQ(r.exit_code, 7u);
  EXPECT_LT(took, seconds(15)) << "took " << Millis(took) << " ms";
  EXPECT_TRUE(tool.DescendantsEnded(r, seconds(5))) << r.output;
}

// The tool ends with everything it started when the call's context ends, and when a stop that
// cannot wait any longer ends every running tool; a run started after that one is not affected.
TEST(ProcessContract, CancellationEndsTheToolAndItsDescendants) {
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "EndRunningTools" : "context canceled");
    FakeTool tool;
    ToolScript script;
    script.grandchild = true;
    script.sleep = seconds(60);
    const auto spec = tool.Spec(script);
    CancelContext ctx;
    // Once the grandchild runs: starting processes may take seconds under load (Wine's).
    bool grandchild_ran = false;
    std::thread canceller([&] {
      grandchild_ran = tool.WaitForGrandchild(seconds(60));
      if (by_stop) {
        platform::EndRunningTools();
      } else {
        ctx.Cancel();
      }
    });
    const auto start = Clock::now();
    const auto r = platform::RunProcess(ctx, spec);
    const auto took = Clock::now() - start;
    canceller.join();
    ASSERT_TRUE(r.started) << Why(r);
    EXPECT_TRUE(grandchild_ran);
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_LT(took, seconds(20)) << "took " << Millis(took) << " ms";
    EXPECT_TRUE(tool.DescendantsEnded(r, seconds(5))) << r.output;
  }
  FakeTool later;
  ToolScript script;
  script.exit_code = 7;
  const auto r = RunToEnd(later.Spec(script));
  ASSERT_TRUE(r.started) << Why(r);
  EXPECT_EQ(r.exit_code, 7u);
}

TEST(ProcessContract, ContextEndedBeforeStartRunsNothing) {
  FakeTool tool;
  const auto spec = tool.Spec({});
  CancelContext ctx;
  ctx.Cancel();
  const auto r = platform::RunProcess(ctx, spec);
  EXPECT_FALSE(r.started);
  ASSERT_TRUE(r.start_error.has_value());
  EXPECT_EQ(r.start_error->Text(), "context canceled");
  EXPECT_TRUE(tool.Calls().empty());
}

// A program that is not there is a start failure naming it, with the system's not-found code
// where it was named by path.
TEST(ProcessContract, MissingProgramIsAStartFailureNamingIt) {
  FakeTool tool;
  const std::string missing = tool.MissingProgram();
  const auto by_path = RunToEnd({missing, {}, {}, false});
  EXPECT_FALSE(by_path.started);
  ASSERT_TRUE(by_path.start_error.has_value());
  EXPECT_EQ(by_path.start_error->Text().rfind("exec: " + Quote(missing) + ": ", 0), 0u)
      << by_path.start_error->Text();
  EXPECT_EQ(by_path.start_error->SysCode(), contract::NotFoundCode());

  const auto bare = RunToEnd({"halvorn-no-such-tool", {}, {}, false});
  EXPECT_FALSE(bare.started);
  ASSERT_TRUE(bare.start_error.has_value());
  EXPECT_EQ(bare.start_error->Text().rfind(
                "exec: \"halvorn-no-such-tool\": executable file not found in ", 0),
            0u)
      << bare.start_error->Text();
}

}  // namespace
}  // namespace halvorn::testing
