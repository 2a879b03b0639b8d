// The process runner against real child processes: the fake tool beside this program.
#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ops_util.h"
#include "platform/win32/win_error_win32.h"

namespace {

using halvorn::CancelContext;
using halvorn::platform::ProcessResult;
using halvorn::platform::ProcessSpec;
using halvorn::platform::RunProcess;
using halvorn::platform::win32::Narrow;
using halvorn::platform::win32::Widen;
using namespace halvorn::wintest;
using Clock = std::chrono::steady_clock;

// ProcessSpec takes its strings as UTF-8, while FakeTool() gives a wide path.
std::string Fake() {
  return Narrow(FakeTool());
}

// Nothing cancels this context, so a run made here ends through the child itself or a failed
// start, not through cancellation.
ProcessResult RunToEnd(ProcessSpec spec) {
  CancelContext ctx;
  return RunProcess(ctx, spec);
}

// Why a run did not start, for the failure message.
std::string Why(const ProcessResult& r) {
  return r.start_error ? r.start_error->Text() : std::string("no start error");
}

// Reads the number after the marker; 6 is the length of "child=", and stoul stops at the first
// character that is no digit, so later output does no harm. No marker gives 0, which the callers
// assert against before they wait for the process.
DWORD ChildPid(const std::string& output) {
  const auto at = output.find("child=");
  return at == std::string::npos ? 0 : static_cast<DWORD>(std::stoul(output.substr(at + 6)));
}

TEST(Process, ArgumentsReachTheChildExactly) {
  // Each entry strains one quoting rule: an empty argument vanishes unless quoted, a backslash
  // before a closing quote has to be doubled, and shell characters such as %PATH% must arrive
  // unexpanded because no shell takes part.
  const std::vector<std::string> args = {
      "",
      "two words",
      "say \"hi\"",
      "trailing\\",
      "C:\\Program Files\\x\\",
      "\\\\\"",
      "interface=Ethernet 2",
      "*S-1-1-0:(R)",
      "$x; `y` & | < > ^ %PATH%",
      "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5",
      "tab\there",
      "\"",
  };
  const auto r = RunToEnd({Fake(), args, {{"HALVORN_FAKE_ECHO", "1"}}, false});
  ASSERT_TRUE(r.started) << Why(r);
  EXPECT_EQ(r.exit_code, 0u);
  const auto got = RecordValues(r.output, "arg");
  // Has to stop the test on a mismatch, since the loop below indexes got by the positions of args.
  ASSERT_TRUE(got.size() == args.size());
  for (size_t i = 0; i < args.size(); ++i) EXPECT_TRUE(got[i] == args[i]) << i << ": " << got[i];
}

// With the last flag set, a property is quoted after its equals sign and inner quotes are doubled.
// The value a" TRANSFORMS="x.mst thus becomes "a"" TRANSFORMS=""x.mst" and stays one value instead
// of starting a second property; /i and /qn need no quotes.
TEST(Process, InstallerArgumentsUseMsiexecQuoting) {
  const auto r = RunToEnd({Fake(),
                           {"/i", "C:\\a b\\x.msi", "NESSUS_GROUPS=a\" TRANSFORMS=\"x.mst", "/qn"},
                           {{"HALVORN_FAKE_ECHO", "1"}},
                           true});
  ASSERT_TRUE(r.started) << Why(r);
  const auto raw = RecordValues(r.output, "raw");
  ASSERT_TRUE(raw.size() == 1);
  const std::string want_tail =
      " /i \"C:\\a b\\x.msi\" NESSUS_GROUPS=\"a\"\" TRANSFORMS=\"\"x.mst\" /qn";
  // Only the tail is compared, because the line begins with the fake tool's path, which depends on
  // the build folder. The size check comes first so that the subtraction cannot wrap.
  EXPECT_TRUE(raw[0].size() > want_tail.size() &&
              raw[0].compare(raw[0].size() - want_tail.size(), want_tail.size(), want_tail) == 0)
      << raw[0];
}

TEST(Process, EnvironmentIsOursPlusExtras) {
  // Set in this process, so the child can get them only by inheritance. The extra below spells the
  // first name in lower case and must still replace it, as Windows ignores case in variable names.
  ScopedEnv mixed(L"HALVORN_OPS_MIXED", L"inherited");
  ScopedEnv keep(L"HALVORN_OPS_KEEP", L"kept");
  const auto r =
      RunToEnd({Fake(),
                {},
                {{"halvorn_ops_mixed", "extra; $v \"q\""},
                 {"HALVORN_OPS_NEW", "new"},
                 {"HALVORN_FAKE_ENV", "HALVORN_OPS_MIXED;HALVORN_OPS_KEEP;HALVORN_OPS_NEW"},
                 {"HALVORN_FAKE_ECHO", "1"},
                 {"HALVORN_FAKE_BLOCK", "1"}},
                false});
  ASSERT_TRUE(r.started) << Why(r);
  const auto env = RecordValues(r.output, "env");
  ASSERT_TRUE(env.size() == 3);
  EXPECT_EQ(env[0], std::string("HALVORN_OPS_MIXED=extra; $v \"q\""));
  EXPECT_EQ(env[1], std::string("HALVORN_OPS_KEEP=kept"));
  EXPECT_EQ(env[2], std::string("HALVORN_OPS_NEW=new"));
  const auto block = RecordValues(r.output, "block");
  ASSERT_TRUE(block.size() == 1);
  // Looking up a variable shows one value even if the block holds both spellings, so the child
  // also counts the names that occur twice.
  EXPECT_EQ(block[0], std::string("duplicates=0"));
}

TEST(Process, StdinIsEmptyAndOutputsShareOnePipe) {
  const auto r = RunToEnd(
      {Fake(), {}, {{"HALVORN_FAKE_STDIN", "1"}, {"HALVORN_FAKE_WRITE", "one|two|three"}}, false});
  ASSERT_TRUE(r.started) << Why(r);
  // The three pieces must come back in the order written and with nothing between them, which two
  // separately read pipes could not promise.
  EXPECT_EQ(r.output, std::string("stdin=0\nonetwothree"));
}

// Console tools write in the OEM code page; the runner hands UTF-8 on, except for a child that
// was told to write UTF-8 itself.
TEST(Process, OutputIsDecodedFromTheOemCodePage) {
  const std::wstring text = L"Prüfung café";
  BOOL lossy = FALSE;
  char oem[64];
  const int n = ::WideCharToMultiByte(CP_OEMCP, 0, text.c_str(), static_cast<int>(text.size()), oem,
                                      sizeof oem, nullptr, &lossy);
  // A substituted character would spoil the comparison, and with UTF-8 as the OEM code page both
  // cases below would expect the same bytes and prove nothing.
  if (n <= 0 || lossy || ::GetOEMCP() == CP_UTF8) {
    GTEST_SKIP() << "the OEM code page cannot show this";
  }
  const struct {
    bool utf8;
    // The fake tool writes OEM bytes in both cases. With the flag set the runner must pass them on
    // untouched, so the expected text is then the raw OEM form.
    std::string want;
  } cases[] = {{false, Narrow(text)}, {true, std::string(oem, static_cast<size_t>(n))}};
  for (const auto& c : cases) {
    ProcessSpec spec{Fake(), {}, {{"HALVORN_FAKE_WRITE", Narrow(text)}}, false};
    spec.output_utf8 = c.utf8;
    const auto r = RunToEnd(spec);
    ASSERT_TRUE(r.started) << Why(r);
    EXPECT_EQ(r.output, c.want);
  }
}

TEST(Process, ExitCodesAre32Bit) {
  // The larger values expose a narrowed exit code: 65536 cut to 16 bits would read as 0, a
  // success, and 0xC0000409 has its top bit set, so a signed conversion would turn it negative.
  for (uint32_t code : {0u, 1u, 1603u, 3010u, 65536u, 0xC0000409u}) {
    const auto r = RunToEnd({Fake(), {}, {{"HALVORN_FAKE_EXIT", std::to_string(code)}}, false});
    ASSERT_TRUE(r.started) << Why(r);
    EXPECT_EQ(r.exit_code, code);
  }
}

// The grandchild lives for 60 seconds with the output pipe open, so a runner that waits for the
// end of the pipe would take that long. The 15 second limit tells the two apart, and the last
// check shows that the grandchild is ended too, not left behind.
TEST(Process, GrandchildHoldingTheOutputDoesNotHoldTheCall) {
  const auto start = Clock::now();
  const auto r =
      RunToEnd({Fake(), {}, {{"HALVORN_FAKE_CHILD", "60000"}, {"HALVORN_FAKE_EXIT", "7"}}, false});
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r.started) << Why(r);
  EXPECT_EQ(r.exit_code, 7u);
  EXPECT_TRUE(took < std::chrono::seconds(15))
      << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  const DWORD child = ChildPid(r.output);
  ASSERT_TRUE(child != 0);
  EXPECT_TRUE(ProcessEnds(child, 5000)) << "grandchild " << child << " still runs";
}

// Cancelled once the grandchild runs, not after a fixed time: under load, Wine may take seconds
// to start the two processes, and a cancellation before the grandchild exists shows nothing.
TEST(Process, CancellationEndsTheChildAndItsDescendants) {
  ScratchDir d;
  const std::wstring ready = d / L"ready";
  auto ctx = std::make_shared<CancelContext>();
  std::thread canceller([ctx, ready] {
    // Polls for at least 60 seconds (6000 times 10 ms) and then cancels in any case, so a
    // grandchild that never reports cannot leave the thread looping.
    for (int i = 0; i < 6000 && ::GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES;
         ++i) {
      ::Sleep(10);
    }
    ctx->Cancel();
  });
  const auto start = Clock::now();
  const auto r = RunProcess(*ctx, {Fake(),
                                   {},
                                   {{"HALVORN_FAKE_CHILD", "60000"},
                                    {"HALVORN_FAKE_READY", Narrow(ready)},
                                    {"HALVORN_FAKE_SLEEP", "60000"}},
                                   false});
  const auto took = Clock::now() - start;
  canceller.join();
  ASSERT_TRUE(r.started) << Why(r);
  // The fake tool was given no exit code and was still in its 60 second sleep, so the 1 comes from
  // being ended by the runner.
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_TRUE(took < std::chrono::seconds(20));
  const DWORD child = ChildPid(r.output);
  ASSERT_TRUE(child != 0);
  EXPECT_TRUE(ProcessEnds(child, 5000)) << "grandchild " << child << " still runs";
}

// A context that is already cancelled must be noticed before any process is created: the result
// carries the context's error and started stays false.
TEST(Process, ContextEndedBeforeStart) {
  CancelContext ctx;
  ctx.Cancel();
  const auto r = RunProcess(ctx, {Fake(), {}, {}, false});
  EXPECT_FALSE(r.started);
  ASSERT_TRUE(r.start_error.has_value());
  EXPECT_EQ(r.start_error->Text(), std::string("context canceled"));
}

TEST(Process, NulInArgumentOrEnvironmentIsRefused) {
  // The length is needed, as construction from the literal alone would stop at the NUL and give
  // just "a". Windows ends command lines and environment entries at a NUL, so such a value could
  // not reach the child whole.
  const std::string nul("a\0b", 3);
  const auto in_arg = RunToEnd({Fake(), {"ok", nul}, {}, false});
  EXPECT_FALSE(in_arg.started);
  ASSERT_TRUE(in_arg.start_error.has_value());
  EXPECT_TRUE(in_arg.start_error->Text().find("fake_tool.exe") != std::string::npos)
      << in_arg.start_error->Text();
  const auto in_env = RunToEnd({Fake(), {}, {{"HALVORN_X", nul}}, false});
  EXPECT_FALSE(in_env.started);
  EXPECT_TRUE(in_env.start_error.has_value());
}

// A copy of the fake tool in the system folder under `name`, removed at the end.
class SystemFake {
 public:
  // TRUE makes the copy fail if the file exists. So ok_ also means that this object created the
  // file, and the destructor never deletes one that was there before.
  explicit SystemFake(const std::wstring& name) {
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    path_ = std::wstring(dir, n) + L"\\" + name;
    ok_ = ::CopyFileW(FakeTool().c_str(), path_.c_str(), TRUE) != FALSE;
  }
  ~SystemFake() {
    if (ok_) ::DeleteFileW(path_.c_str());
  }
  // A copy would delete the same file a second time.
  SystemFake(const SystemFake&) = delete;
  SystemFake& operator=(const SystemFake&) = delete;
  bool ok() const { return ok_; }
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
  bool ok_ = false;
};

// The program as the child's raw command line names it (the runner quotes it first).
std::string RawProgram(const ProcessResult& r) {
  const auto raw = RecordValues(r.output, "raw");
  if (raw.empty() || raw[0].size() < 2) return "";
  // For "C:\x.exe" /i the closing quote is at index 9, so 8 characters are taken from index 1:
  // C:\x.exe.
  return raw[0].substr(1, raw[0].find('"', 1) - 1);
}

// Bare names are the system's tools: taken from the system folder only, never from PATH (a
// folder there may be writable by users) nor the current folder, and only as .exe.
TEST(Process, BareNamesComeFromTheSystemFolder) {
  SystemFake sys(L"halvorn-opsfake.exe");
  ASSERT_TRUE(sys.ok()) << "copy to the system folder: " << ::GetLastError();
  ScratchDir on_path;
  ScratchDir cwd;
  // Planted first on PATH: one under the same name, one only there.
  ASSERT_TRUE(::CopyFileW(FakeTool().c_str(), (on_path / L"halvorn-opsfake.exe").c_str(), FALSE));
  ASSERT_TRUE(::CopyFileW(FakeTool().c_str(), (on_path / L"pathonly.exe").c_str(), FALSE));
  ASSERT_TRUE(::CopyFileW(FakeTool().c_str(), (cwd / L"cwdonly.exe").c_str(), FALSE));
  ASSERT_TRUE(WriteBytes(on_path / L"batonly.bat", "@echo hi\r\n"));
  ScopedEnv path(L"PATH", (on_path.path() + L";" + cwd.path()).c_str());
  // With .BAT listed here, a lookup that followed PATHEXT would find batonly.bat for the name
  // batonly.
  ScopedEnv pathext(L"PATHEXT", L".COM;.EXE;.BAT;.CMD");
  wchar_t old_cwd[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, old_cwd);
  ::SetCurrentDirectoryW(cwd.path().c_str());

  const ProcessSpec echo = {"", {}, {{"HALVORN_FAKE_ECHO", "1"}}, false};
  auto run = [&](const std::string& name) {
    ProcessSpec s = echo;
    s.program = name;
    return RunToEnd(s);
  };
  const auto bare = run("halvorn-opsfake");
  const auto with_ext = run("HALVORN-OPSFAKE.EXE");
  // Two different refusals: a name without an extension is looked up as .exe in the system folder
  // and not found, while another extension is rejected as such, even where an .exe of the same
  // stem exists there.
  struct Refused {
    std::string name;
    std::string why;
  } refused[] = {
      {"pathonly", "executable file not found"},
      {"cwdonly", "executable file not found"},
      {"batonly", "executable file not found"},
      {"batonly.bat", "only .exe programs are run"},
      {"halvorn-opsfake.com", "only .exe programs are run"},
  };
  // The results are only collected here and checked once the old current folder is back, since
  // Windows does not remove a folder that is still a process's current one.
  std::vector<ProcessResult> got;
  for (const auto& r : refused) got.push_back(run(r.name));
  ::SetCurrentDirectoryW(old_cwd);

  for (const auto* r : {&bare, &with_ext}) {
    EXPECT_TRUE(r->started) << Why(*r);
    // Compared without regard to case, as file names are; one of the two runs asked for the name
    // in capitals.
    EXPECT_TRUE(::CompareStringOrdinal(Widen(RawProgram(*r)).c_str(), -1, sys.path().c_str(), -1,
                                       TRUE) == CSTR_EQUAL)
        << RawProgram(*r);
  }
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_FALSE(got[i].started) << refused[i].name;
    EXPECT_TRUE(Why(got[i]).find(refused[i].why) != std::string::npos)
        << refused[i].name << ": " << Why(got[i]);
  }
}

}  // namespace
