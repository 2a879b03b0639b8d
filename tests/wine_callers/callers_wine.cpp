// Callers of halvorn-pm.exe under Wine, driven from Linux: a pipe caller (pipe_bridge.exe, a
// Windows process) is named by process and user and has both files of a wired profile held, a
// missing one not found before netsh runs; a TCP caller, whose owner Wine's TCP table never
// names, is served as unknown, never as privileged: its files are opened with any local user's
// rights only; and every call leaves an audit event through the real event-log calls, which the
// test then tries to read back.
//
// Every Wine process is an administrator, the bridge too (on Windows only administrators may open
// the pipe at all), so the helper opens these callers' files as the service: the open on a thread
// acting as the caller is checked inside a Windows process, by open_as_caller_check.
//
// What Wine keeps of an event: RegisterEventSourceW and ReportEventW succeed, and ReportEventW
// writes the event's type, id and text to Wine's debug channels ("advapi" and "eventlog"), which
// the helper here runs with enabled; Wine stores no record, so the reading calls find none.
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>

#include "halvorn/pm/windows/v1/windows.grpc.pb.h"
#include "support/temp_dir.h"
#include "system_fakes.h"
#include "wine_process.h"

namespace halvorn::testing {
namespace {

namespace pb = ::halvorn::pm::windows::v1;
using std::chrono::seconds;

// A first start in a fresh prefix brings up Wine's services first.
constexpr seconds kStartTimeout{180};
// ReportEventW's own trace of each event: "fixme" with its arguments, then each string of an
// information event as "trace", of a warning as "warn", on the "eventlog" channel.
constexpr char kEventLogChannels[] = "-all,fixme+advapi,+eventlog";
// The folder on drive C: of the files the calls name.
constexpr char kFilesWin[] = "C:\\halvorn-callers";

std::string DriveC() {
  return WinBuildDir() + "/wineprefix/drive_c";
}

std::string LinuxUser() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "";
}

// `text` as Wine's debug output quotes a wide string: backslashes doubled, quotes escaped.
std::string WineQuoted(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

class WineCallers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(DriveC() + "/halvorn-callers/fakes");
    for (const auto* name : {"profile.xml", "eap.xml"}) {
      WriteFile(DriveC() + "/halvorn-callers/" + name, "<x/>");
    }
    fakes_ = std::make_unique<SystemFolderFakes>(std::vector<std::string>{"netsh.exe"});
    tcp_port_ = FreePort();
    helper_ = std::make_unique<WineProcess>(
        WinBuildDir() + "/halvorn-pm.exe", std::vector<std::string>{"-log-level=debug"},
        std::map<std::string, std::string>{
            {"HALVORN_TCP_ADDR", "127.0.0.1:" + std::to_string(tcp_port_)},
            {"HALVORN_FAKE_DIR", std::string(kFilesWin) + "\\fakes"},
            {"WINEDLLOVERRIDES", fakes_->DllOverrides()},
            {"WINEDEBUG", kEventLogChannels}});
    if (!helper_->WaitForStderr("halvorn-pm listening", kStartTimeout)) {
      setup_error_ = "no listening record; stderr:\n" + helper_->Stderr();
      return;
    }
    bridge_port_ = FreePort();
    bridge_ = std::make_unique<WineProcess>(
        WinBuildDir() + "/pipe_bridge.exe",
        std::vector<std::string>{"\\\\.\\pipe\\halvorn-pm", std::to_string(bridge_port_)});
    if (!bridge_->WaitForStdout("bridge listening", kStartTimeout)) {
      setup_error_ = "pipe bridge did not start: " + bridge_->Stderr();
    }
  }

  static void TearDownTestSuite() {
    bridge_.reset();
    if (helper_) {
      helper_->Signal(SIGINT);
      helper_->Wait(seconds(60));
    }
    helper_.reset();
    fakes_.reset();
    std::error_code ec;
    std::filesystem::remove_all(DriveC() + "/halvorn-callers", ec);
  }

  void SetUp() override { ASSERT_EQ(setup_error_, ""); }

  static grpc::Status InstallLan(int port, const std::string& eap) {
    auto stub = pb::WindowsPrivilegedHelperService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + seconds(60));
    pb::InstallLanProfileRequest req;
    req.set_profile_file(std::string(kFilesWin) + "\\profile.xml");
    req.set_eapuserdata_file(eap);
    pb::InstallLanProfileResponse resp;
    return stub->InstallLanProfile(&cc, req, &resp);
  }

  // Runs of netsh.exe recorded so far.
  static size_t NetshRuns() {
    std::istringstream log(ReadFile(DriveC() + "/halvorn-callers/fakes/calls.log"));
    size_t n = 0;
    for (std::string line; std::getline(log, line);) n += line == "call netsh";
    return n;
  }

  static std::string BridgePid() {
    std::smatch m;
    const std::string out = bridge_->Stdout();
    return std::regex_search(out, m, std::regex(R"(bridge listening pid=(\d+))")) ? m[1].str()
                                                                                  : "?";
  }

  // The caller attribute of the bridge's calls as the log quotes it ("HOST\\user pid=N", the
  // quotes included), or "" when none was logged with the Wine user.
  static std::string PipeCallerQuoted() {
    // Wine's user is the Linux user running it; the log quotes the backslash after the domain.
    const std::regex re(
        R"re(msg="rpc received" method=\S*InstallLanProfile .* caller=("[^"\\]+\\\\)re" +
        LinuxUser() + " pid=" + BridgePid() + "\")");
    std::smatch m;
    const std::string err = helper_->Stderr();
    return std::regex_search(err, m, re) ? m[1].str() : "";
  }

  static inline std::string setup_error_;
  static inline std::unique_ptr<SystemFolderFakes> fakes_;
  static inline std::unique_ptr<WineProcess> helper_;
  static inline std::unique_ptr<WineProcess> bridge_;
  static inline int tcp_port_ = 0;
  static inline int bridge_port_ = 0;
};

// Readable files reach netsh; a missing one is not found before netsh runs. (Wine lets Unix
// permissions alone decide, so a file the caller may not read cannot be made here.)
TEST_F(WineCallers, PipeCallerIsNamedAndItsMissingFileIsNotFoundBeforeNetshRuns) {
  const size_t before = NetshRuns();
  const auto ok = InstallLan(bridge_port_, std::string(kFilesWin) + "\\eap.xml");
  ASSERT_TRUE(ok.ok()) << ok.error_message() << "\n" << helper_->Stderr();
  EXPECT_EQ(NetshRuns() - before, 3u);  // clear all, add, user data

  const std::string gone = std::string(kFilesWin) + "\\gone.xml";
  const auto missing = InstallLan(bridge_port_, gone);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error_message(), "eapuserdata file not found at " + gone);
  EXPECT_EQ(NetshRuns() - before, 3u);

  EXPECT_NE(PipeCallerQuoted(), "") << helper_->Stderr();
}

// Wine's TCP table names no socket owner: such a caller is served as unknown, never as
// privileged; its files are opened acting as any local user (a restricted copy of the service's
// token), which Wine, deciding file access by Unix permissions alone, lets read these.
TEST_F(WineCallers, TcpCallerWhoseOwnerIsNotNamedIsServedAsUnknown) {
  const auto ok = InstallLan(tcp_port_, std::string(kFilesWin) + "\\eap.xml");
  ASSERT_TRUE(ok.ok()) << ok.error_message();
  const std::regex unknown(
      R"(msg="rpc received" method=\S*InstallLanProfile .* caller="unknown pid=0")");
  EXPECT_TRUE(std::regex_search(helper_->Stderr(), unknown)) << helper_->Stderr();
}

// Every call above went through RegisterEventSourceW and ReportEventW: InstallLanProfile changes
// the machine, so a "started" information event (id 102) before the method runs, then an
// information event (id 100) for a success or a warning (id 101) for a failure; the fields each
// an insertion string of their own, the caller's SID the event's user. The reading calls are
// asked afterwards, and what they answer is printed.
TEST_F(WineCallers, AuditEventsGoThroughTheEventLogCalls) {
  const std::string gone = std::string(kFilesWin) + "\\gone-again.xml";
  ASSERT_EQ(InstallLan(bridge_port_, gone).error_code(), grpc::StatusCode::NOT_FOUND);
  ASSERT_TRUE(InstallLan(bridge_port_, std::string(kFilesWin) + "\\eap.xml").ok());
  const std::string quoted = PipeCallerQuoted();
  ASSERT_NE(quoted, "") << helper_->Stderr();
  // Wine's trace quotes each string as the log does (backslashes doubled), one line each.
  const std::string caller = quoted.substr(1, quoted.size() - 2);
  const std::string method =
      "/halvorn.pm.windows.v1.WindowsPrivilegedHelperService/InstallLanProfile";
  const auto line = [](const char* level, const std::string& text) {
    return std::string(level) + ":eventlog:ReportEventW L\"" + text + "\"";
  };
  const std::string expected[] = {
      line("warn", caller),
      line("warn", method),
      line("warn", WineQuoted("rpc error: code = NotFound desc = eapuserdata file not found at "
                              "C:\\halvorn-callers\\gone-again.xml")),
      line("trace", "started"),
      line("trace", "ok"),
      line("trace", caller),
  };
  // The writer is a thread of its own: give it a moment.
  for (const auto& want : expected) {
    ASSERT_TRUE(helper_->WaitForStderr(want, seconds(30))) << want << "\n" << helper_->Stderr();
  }
  const std::string err = helper_->Stderr();
  // ReportEventW's arguments: handle, type, category, event id (the message compiler's: severity
  // in the top bits, 0x64 = 100, 0x65 = 101, 0x66 = 102), the user's SID, the number of strings.
  for (const char* id : {R"(0x0004,0x0000,0x40000066)", R"(0x0004,0x0000,0x40000064)",
                         R"(0x0002,0x0000,0x80000065)"}) {
    const std::regex call(std::string(R"(ReportEventW \(\w+,)") + id + R"(,(\w+),0x0005,)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, call)) << id << "\n" << err;
    // A pipe caller's SID is the event's user.
    EXPECT_NE(std::stoull(m[1].str(), nullptr, 16), 0u) << m[0];
  }
  EXPECT_EQ(err.find("audit trail not written"), std::string::npos) << err;
  EXPECT_EQ(err.find("audit record not written"), std::string::npos) << err;

  // Reading back: whatever the log answers is shown; a record of ours it holds must be whole.
  // Wine 8 opens the log, counts 0 records and ends the first read with ERROR_HANDLE_EOF.
  std::string out;
  const int status =
      RunWine(WinBuildDir() + "/event_log_read.exe", {"Halvorn", "halvorn-pm-audit"}, &out);
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  std::printf("event_log_read.exe (status %d):\n%s", status, out.c_str());
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("open ok\n"), std::string::npos) << out;
  const std::regex event(R"(event id=(\d+) type=(\d+) text=(.*))");
  for (std::sregex_iterator it(out.begin(), out.end(), event), end; it != end; ++it) {
    const std::string id = (*it)[1];
    EXPECT_TRUE(id == "100" || id == "101" || id == "102") << (*it)[0];
    EXPECT_EQ((*it)[3].str(), caller) << (*it)[0];
  }
}

}  // namespace
}  // namespace halvorn::testing
