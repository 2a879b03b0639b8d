/*
 * Tests the command runners from the bottom up: runCmd starts a program and joins its output,
 * runPowerShell adds fixed arguments and a time limit, and runInstaller turns exit code and output
 * into an error text. Fake executables on PATH record their arguments, environment and process id,
 * so a test registers a fake, runs it and then reads the record. Ended contexts and left-over
 * grandchildren are checked by elapsed time and by the process group being gone. The last tests
 * cover small helpers for file names, paths and the success status.
 */
#include "handler/replies.h"
#include "handler/runners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "handler/winpath.h"
#include "handler_fixture.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace halvorn::testing {
namespace {

using handler::runCmd;
using handler::runInstaller;
using handler::runPowerShell;
using Behaviour = FakeTools::Behaviour;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Values that quoting, globbing or expansion in a shell or PowerShell could change, along with an
// empty string and one ending in a backslash. They serve both as arguments and as environment
// values.
const std::vector<std::string> kHostile = {
    "",         "two words", "dq\"uote",  "'single'",  "semi;colon", "$HOME",         "`id`",
    "%PATH%",   "new\nline", "tab\there", "ünïcødé ✓", "=a=b",       "back\\slash\\", "*?[a]",
    "-Command", " lead"};

// path_ is built from fakes_, so it must be declared after it. Members are destroyed in reverse
// order, which ends the PATH change while the fakes still exist. live_ is not cancelled by the
// tests, so it serves where a run should finish by itself.
class RunnerTest : public ::testing::Test {
 protected:
  FakeTools fakes_;
  FakeTools::ScopedPath path_{fakes_};
  CancelContext live_;
};

TEST_F(RunnerTest, PassesEachArgumentExactlyAndFindsProgramThroughPath) {
  fakes_.Add("tool.exe", Behaviour().Out("ok"));
  const auto res = runCmd(live_, "tool.exe", kHostile);
  EXPECT_FALSE(res.error) << res.error->Text();
  EXPECT_EQ(res.output, "ok");
  const auto calls = fakes_.Calls("tool.exe");
  // Stops here if the count is wrong, because the next line indexes the record.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, kHostile);
}

// Both output streams end up in one text in the order written. Trimming covers Unicode spaces such
// as U+00A0 and U+3000 at the ends, while blanks inside the text are kept.
TEST_F(RunnerTest, CombinesOutputInWriteOrderAndTrimsUnicodeSpace) {
  struct Case {
    Behaviour fake;
    std::string want;
  } cases[] = {
      {Behaviour().Out("one\n").Err("two\n").Out("three\n"), "one\ntwo\nthree"},
      {Behaviour().Out(" \t\r\n  inner \t space \r\n\t "), "inner \t space"},
      {Behaviour().Out("\u00a0\u3000x\u2003\u0085"), "x"},
      {Behaviour(), ""},
      {Behaviour().Err("only stderr\r\n"), "only stderr"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "t" + std::to_string(i);
    fakes_.Add(name, cases[i].fake);
    EXPECT_EQ(runCmd(live_, name, {}).output, cases[i].want) << "case " << i;
  }
}

// Codes up to 65535 are shown in decimal and 65537 appears as 0x10001. Here 3010 is an error like
// any other non-zero code; treating it as success is left to runInstaller.
TEST_F(RunnerTest, ReportsExitCodesLikeTheWindowsRunner) {
  struct Case {
    uint32_t code;
    const char* want;  // nullptr: no error
  } cases[] = {
      {0, nullptr},
      {1, "exit status 1"},
      {255, "exit status 255"},
      {3010, "exit status 3010"},
      {65535, "exit status 65535"},
      {65537, "exit status 0x10001"},
      {0x80070643u, "exit status 0x80070643"},
  };
  for (const auto& c : cases) {
    fakes_.Add("code.exe", Behaviour().Out("said").Exit(c.code));
    const auto res = runCmd(live_, "code.exe", {});
    EXPECT_EQ(res.output, "said") << c.code;  // output comes back with the error too
    if (c.want == nullptr) {
      EXPECT_FALSE(res.error) << c.code;
    } else {
      ASSERT_TRUE(res.error) << c.code;
      EXPECT_EQ(res.error->Text(), c.want);
    }
  }
}

TEST_F(RunnerTest, MissingProgramIsNamedAndCurrentFolderIsNotSearched) {
  TempDir cwd;
  // This file could run, so finding it would show that the current folder was searched. The next
  // one is in a PATH folder but lacks the execute bit.
  WriteFile(cwd / "local.exe", "#!/bin/sh\necho ran\n", 0755);
  WriteFile(fakes_.bin_dir() + "/noexec.exe", "#!/bin/sh\necho ran\n", 0644);
  // The old folder is saved before the constructor body changes it, and the destructor goes back
  // even when an ASSERT leaves the test early.
  struct Chdir {
    std::filesystem::path old = std::filesystem::current_path();
    explicit Chdir(const std::string& to) { std::filesystem::current_path(to); }
    ~Chdir() { std::filesystem::current_path(old); }
  } chdir(cwd.path());
  // A "." and an empty entry both traditionally mean the current folder in PATH; the search has to
  // pass over them.
  ScopedEnv path("PATH", ".::" + fakes_.bin_dir());
  for (const std::string prog : {"local.exe", "noexec.exe", "absent.exe"}) {
    const auto res = runCmd(live_, prog, {});
    ASSERT_TRUE(res.error) << prog;
    EXPECT_EQ(res.error->Text(), "exec: \"" + prog + "\": executable file not found in PATH");
    EXPECT_EQ(res.output, "");
  }
}

TEST_F(RunnerTest, InheritsEnvironmentAndReadsNullInput) {
  ScopedEnv inherited("HALVORN_TEST_INHERITED", "kept");
  // `cat` would wait for ever on an inherited terminal or pipe; the null device ends it at once.
  const auto cat = runCmd(live_, "cat", {});
  EXPECT_FALSE(cat.error);
  EXPECT_EQ(cat.output, "");

  // The fake records its environment, which is how the inherited variable can be checked
  // afterwards.
  fakes_.Add("env.exe");
  ASSERT_FALSE(runCmd(live_, "env.exe", {}).error);
  EXPECT_EQ(fakes_.Calls("env.exe")[0].Env("HALVORN_TEST_INHERITED"), "kept");
}

TEST_F(RunnerTest, EndedContextTerminatesChildAndGrandchildren) {
  fakes_.Add("slow.exe", Behaviour().Out("started").LeaveGrandchild().Sleep(seconds(30)));
  // The same child is ended by Cancel in one round and by a deadline in the other, and the result
  // must be alike.
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    auto ctx = deadline ? CancelContext::WithTimeout(nullptr, seconds(1))
                        : std::make_shared<CancelContext>();
    // The fake is shared by both rounds, so the call to wait for is one past those already
    // recorded.
    const size_t call = fakes_.CallCount("slow.exe") + 1;
    // Cancels once the fake has reported its start. Cancelling earlier could end the context
    // before the program runs, which gives "context canceled" instead. In the deadline round the
    // thread returns at once.
    std::thread canceller([&] {
      if (!deadline && fakes_.WaitForCall("slow.exe", call)) ctx->Cancel();
    });
    const auto start = Clock::now();
    const auto res = runCmd(*ctx, "slow.exe", {});
    // The thread uses locals by reference, so it is joined before any ASSERT can leave this scope.
    canceller.join();
    // The fake sleeps for 30 seconds, so returning within 5 shows that it was ended and not waited
    // for.
    EXPECT_LT(Clock::now() - start, seconds(5));
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->Text(), "exit status 1");
    const auto calls = fakes_.Calls("slow.exe");
    ASSERT_EQ(calls.size(), call);
    EXPECT_TRUE(WaitProcessGroupGone(calls.back().pid)) << "the fake or its sleep survived";
  }
}

TEST_F(RunnerTest, ContextEndedBeforeStartRunsNothing) {
  fakes_.Add("never.exe");
  CancelContext ctx;
  ctx.Cancel();
  const auto res = runCmd(ctx, "never.exe", {});
  ASSERT_TRUE(res.error);
  // A run that was not started reports the context's own error; one that was stopped midway
  // reports "exit status 1".
  EXPECT_EQ(res.error->Text(), "context canceled");
  EXPECT_EQ(fakes_.CallCount("never.exe"), 0u);
}

// The grandchild keeps the output open after its parent has left, so a runner that read until end
// of file would wait for it.
TEST_F(RunnerTest, GrandchildHoldingOutputDoesNotHoldTheCall) {
  fakes_.Add("daemonish.exe", Behaviour().Out("parent done").LeaveGrandchild().Exit(4));
  const auto start = Clock::now();
  const auto res = runCmd(live_, "daemonish.exe", {});
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_EQ(res.output, "parent done");
  ASSERT_TRUE(res.error);
  // The parent's own code 4 must survive the clearing away of its grandchild.
  EXPECT_EQ(res.error->Text(), "exit status 4");
  const auto call = fakes_.Calls("daemonish.exe").at(0);
  // Makes sure that the fake did leave a grandchild, or the check below would pass for nothing.
  ASSERT_GT(call.grandchild, 0);
  EXPECT_TRUE(WaitProcessGroupGone(call.pid)) << "the grandchild outlived the call";
}

TEST_F(RunnerTest, PowerShellGetsFixedArgumentsAndValuesOnlyThroughEnvironment) {
  fakes_.Add("powershell.exe", Behaviour().Out("done"));
  const std::string var = handler::psVar("VALUE");
  // A variable of the same name in the test's own environment must give way to the value passed
  // with the call.
  ScopedEnv clash(var, "inherited");
  for (const auto& value : kHostile) {
    // The script text names the variable and does not contain the value, so no quoting in
    // PowerShell can alter it or run it.
    const auto res = runPowerShell(live_, "Do-Thing $env:" + var, {{var, value}});
    EXPECT_FALSE(res.error);
    const auto call = fakes_.Calls("powershell.exe").back();
    // Told to write UTF-8 first: Windows PowerShell would write the OEM code page otherwise.
    EXPECT_THAT(call.args, ::testing::ElementsAre("-NoProfile", "-NonInteractive", "-Command",
                                                  "[Console]::OutputEncoding = New-Object "
                                                  "System.Text.UTF8Encoding $false; "
                                                  "Do-Thing $env:HALVORN_PM_ARG_VALUE"));
    EXPECT_EQ(call.Env(var), value);
  }
}

TEST_F(RunnerTest, PowerShellTimeLimitTerminatesTheRun) {
  // Checks the default before the test changes it.
  EXPECT_EQ(handler::powerShellTimeout(), seconds(90));
  fakes_.Add("powershell.exe", Behaviour().Out("working").Sleep(seconds(30)));
  handler::setPowerShellTimeout(milliseconds(300));
  const auto start = Clock::now();
  const auto res = runPowerShell(live_, "Start-Sleep 30", {});
  // The limit is set through a free function and outlives this test, so it is put back before an
  // ASSERT could return.
  handler::setPowerShellTimeout(seconds(90));
  EXPECT_LT(Clock::now() - start, seconds(5));
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->Text(), "exit status 1");
  // What the script wrote before it was stopped is still handed back.
  EXPECT_EQ(res.output, "working");
  EXPECT_TRUE(WaitProcessGroupGone(fakes_.Calls("powershell.exe").at(0).pid));
}

// An empty result means success, which covers 0 and 3010 but not 1641. Codes are printed in
// decimal at any size, unlike runCmd, which gives 0x80070643 in hex. The output follows, trimmed
// of its line end.
TEST_F(RunnerTest, InstallerSucceedsOnZeroAndRestartRequired) {
  struct Case {
    uint32_t code;
    const char* want;  // nullptr: success
  } cases[] = {
      {0, nullptr},
      {3010, nullptr},
      {1603, "msiexec.exe exit 1603: log line"},
      {1641, "msiexec.exe exit 1641: log line"},
      {0x80070643u, "msiexec.exe exit 2147944003: log line"},
  };
  for (const auto& c : cases) {
    fakes_.Add("msiexec.exe", Behaviour().Out("log line\r\n").Exit(c.code));
    const auto err = runInstaller(live_, "msiexec.exe", {"/i", "x.msi"});
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.code << ": " << err->Text();
    } else {
      ASSERT_TRUE(err) << c.code;
      EXPECT_EQ(err->Text(), c.want);
    }
  }
}

// Without an exit code to report, the message gives the program and the reason it did not start,
// for a missing program and for an ended context.
TEST_F(RunnerTest, InstallerThatDidNotRunNamesProgramAndReason) {
  const auto missing = runInstaller(live_, "absent.exe", {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Text(),
            "absent.exe: exec: \"absent.exe\": executable file not found in PATH \u2014 ");

  fakes_.Add("msiexec.exe");
  CancelContext ended;
  ended.Cancel();
  const auto canceled = runInstaller(ended, "msiexec.exe", {});
  ASSERT_TRUE(canceled);
  EXPECT_EQ(canceled->Text(), "msiexec.exe: context canceled \u2014 ");
  EXPECT_EQ(fakes_.CallCount("msiexec.exe"), 0u);
}

// Both occurrences are masked, and the seven-character secret becomes eight asterisks.
TEST_F(RunnerTest, InstallerMasksSecretInOutput) {
  fakes_.Add("msiexec.exe", Behaviour().Out("bad key s3cret! (s3cret!)").Exit(1603));
  const std::vector<std::string> secrets = {"s3cret!"};
  const auto err = runInstaller(live_, "msiexec.exe", {"KEY=s3cret!"}, secrets);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "msiexec.exe exit 1603: bad key ******** (********)");
}

// One dash replaces one character, so the length stays the same. Tabs, spaces, dots and non-ASCII
// letters pass through, and ".." comes back unchanged.
TEST(SanitizeFilename, ReplacesExactlyTheNineForbiddenCharacters) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"a/b\\c:d*e?f\"g<h>i|j", "a-b-c-d-e-f-g-h-i-j"},
      {"", ""},
      {"..", ".."},
      {"tab\tand space .xml", "tab\tand space .xml"},
      {"Grüße|VPN", "Grüße-VPN"},
  };
  for (const auto& c : cases) EXPECT_EQ(handler::sanitizeFilename(c.in), c.want) << c.in;
}

// Callers compare against this plain form, so neither a subject nor a message may be filled in.
TEST(OkStatus, IsTheBareSuccessStatus) {
  const auto s = handler::okStatus();
  EXPECT_EQ(s.type(), core::status::STATUS_CODE_OK);
  EXPECT_EQ(s.subject(), core::status::Status::SUBJECT_UNSPECIFIED);
  EXPECT_EQ(s.messages_size(), 0);
}

// "." and ".." are resolved as text: D:\Data\.\a\.. gives D:\Data. Climbing stops at the drive
// root, the double backslash of a network share is kept, and a relative base stays relative.
TEST(JoinWindowsPath, JoinsWithOneBackslashAndNormalises) {
  const struct {
    std::string base, want;
  } cases[] = {
      {"C:\\ProgramData", "C:\\ProgramData\\x\\y"},
      {"D:\\Data\\", "D:\\Data\\x\\y"},
      {"D:/Data//sub/", "D:\\Data\\sub\\x\\y"},
      {"D:\\Data\\.\\a\\..", "D:\\Data\\x\\y"},
      {"C:\\..\\..", "C:\\x\\y"},
      {"\\\\server\\share\\pd", "\\\\server\\share\\pd\\x\\y"},
      {"relative", "relative\\x\\y"},
  };
  for (const auto& c : cases) EXPECT_EQ(handler::joinWindowsPath(c.base, "x\\y"), c.want) << c.base;
}

}  // namespace
}  // namespace halvorn::testing
