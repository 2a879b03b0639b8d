// halvorn-pmctl.exe under Wine against halvorn-pm.exe: answers, a refusal by policy, a not-found
// and bad input over TCP and over the named pipe (through the client's own relay), and a helper
// that is not there. The helper is shared by the cases of one suite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "run_pmctl.h"
#include "support/temp_dir.h"
#include "wine_process.h"

namespace halvorn::testing {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kPolicyKey[] = "HKLM\\SOFTWARE\\Policies\\halvorn";
// SetUpTestSuite writes this to the agent's uuid file with a trailing newline, and the success
// case expects it back without one.
constexpr char kUuid[] = "0b5e3f2a-9c41-4d7e-8a16-2f3c4d5e6a7b";
constexpr char kOk[] = "status {\n  type: STATUS_CODE_OK\n}\n";
// A first start in a fresh prefix brings up Wine's services first.
constexpr seconds kStartTimeout{180};

std::string DriveC() {
  return WinBuildDir() + "/wineprefix/drive_c";
}

// halvorn-pmctl.exe ARGS under Wine, in the Windows build's prefix.
PmctlRun Pmctl(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv = {"wine", WinBuildDir() + "/halvorn-pmctl.exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  // WINEDEBUG=-all silences Wine's own diagnostics, which would otherwise mix into the standard
  // error that the cases compare character by character. The empty override for mscoree and mshtml
  // keeps a fresh prefix from offering to install Mono and Gecko.
  return RunCommand(argv,
                    {{"WINEDEBUG", "-all"},
                     {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                     {"WINEPREFIX", WinBuildDir() + "/wineprefix"}},
                    input, seconds(120));
}

// A plain TEST outside the PmctlWine fixture, so that suite's helper is not running and nothing of
// it holds the pipe. A failed connection ends with exit status 3, distinct from 1 for a call the
// helper refused and 2 for a request that does not parse.
TEST(PmctlWithoutHelper, CannotConnect) {
  const std::string tcp = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Only the start of the message is fixed; what follows the last colon is the reason for the
  // failure and is not compared.
  const Case cases[] = {
      {{"-addr", tcp, "health"}, "halvorn-pmctl: could not connect to " + tcp + ": "},
      {{"-pipe", "GetNessusAgentUuid"},
       R"(halvorn-pmctl: could not connect to \\.\pipe\halvorn-pm: open \\.\pipe\halvorn-pm: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto run = Pmctl(c.args);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith(c.err));
  }
}

// Starts one helper for the whole suite, since a start under Wine is slow. A setup failure is kept
// in setup_error_ and reported by SetUp, so each test fails with the cause instead of running
// against a helper that is not there.
class PmctlWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string out;
    // The policy has to be in the registry before the helper starts, because the helper caches
    // what it reads.
    if (RunWine(
            "reg",
            {"add", kPolicyKey, "/v", "DisabledPlugins", "/t", "REG_MULTI_SZ", "/d", "vpn", "/f"},
            &out) != 0) {
      setup_error_ = "wine reg add: " + out;
      return;
    }
    const std::string nessus = DriveC() + "/ProgramData/Tenable/Nessus Agent/nessus";
    std::filesystem::create_directories(nessus);
    WriteFile(nessus + "/uuid", std::string(kUuid) + "\n");
    std::filesystem::create_directories(DriveC() + "/halvorn-pmctl");
    // Present so that the missing root certificate is the one thing the not-found cases can
    // complain about.
    WriteFile(DriveC() + "/halvorn-pmctl/intermediate.cer", "placeholder\n");
    port_ = FreePort();
    helper_ = std::make_unique<WineProcess>(
        WinBuildDir() + "/halvorn-pm.exe", std::vector<std::string>{"-log-level=debug"},
        std::map<std::string, std::string>{
            {"HALVORN_TCP_ADDR", "127.0.0.1:" + std::to_string(port_)}});
    // On a timeout helper_ stays set, so TearDownTestSuite still stops the process.
    if (!helper_->WaitForStderr("halvorn-pm listening", kStartTimeout)) {
      setup_error_ = "no listening record; stderr:\n" + helper_->Stderr();
    }
  }

  static void TearDownTestSuite() {
    // Null when the registry step failed and no helper was started.
    if (helper_) {
      helper_->Signal(SIGINT);
      helper_->Wait(seconds(60));
      helper_.reset();
    }
    // Removes the whole key, not just DisabledPlugins: the prefix is shared, and a leftover value
    // would disable the plugin for later suites too.
    RunWine("reg", {"delete", kPolicyKey, "/f"});
    std::filesystem::remove_all(DriveC() + "/ProgramData/Tenable");
    std::filesystem::remove_all(DriveC() + "/halvorn-pmctl");
  }

  void SetUp() override { ASSERT_EQ(setup_error_, ""); }

  struct Endpoint {
    const char* name;
    std::vector<std::string> flags;
  };
  // Built on each call because port_ is known only once SetUpTestSuite has run.
  static std::vector<Endpoint> Endpoints() {
    return {{"tcp", {"-addr", "127.0.0.1:" + std::to_string(port_)}}, {"pipe", {"-pipe"}}};
  }

  static inline std::string setup_error_;
  static inline std::unique_ptr<WineProcess> helper_;
  static inline int port_ = 0;
};

TEST_F(PmctlWine, CallsOverBothEndpoints) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out, err;
  };
  // Backslashes are escaped twice in the requests: protobuf text format needs two for one, so the
  // raw strings hold two and the ordinary literals of the standard-input case hold four. The
  // expected errors are plain text, where two in the source give the single one printed.
  const Case cases[] = {
      {"success",
       {"GetNessusAgentUuid"},
       "",
       0,
       std::string(kOk) + "uuid: \"" + kUuid + "\"\n",
       ""},
      {"refused by policy",
       {"InstallVpnProfile", R"(profile { tungroup: "Staff" content: "<x/>" })"},
       "",
       1,
       "",
       "PERMISSION_DENIED: MANAGED_BY_ORGANIZATION: NOT_ALLOWED \xE2\x80\x94 plugin \"vpn\" is "
       "disabled by your organization's managed configuration\n"},
      // Beyond the ANSI code page's reach both in the argument and in the answer.
      {"not found",
       {"ImportRootCertificates",
        R"(root_cert_file: "C:\\halvorn-pmctl\\Zürich Ω.cer" )"
        R"(intermediate_cert_file: "C:\\halvorn-pmctl\\intermediate.cer")"},
       "",
       1,
       "",
       "NOT_FOUND: certificate file not found at C:\\halvorn-pmctl\\Zürich Ω.cer\n"},
      {"request from standard input",
       {"ImportRootCertificates", "-"},
       "root_cert_file: 'C:\\\\halvorn-pmctl\\\\gone.cer'\n"
       "intermediate_cert_file: 'C:\\\\halvorn-pmctl\\\\intermediate.cer'\n",
       1,
       "",
       "NOT_FOUND: certificate file not found at C:\\halvorn-pmctl\\gone.cer\n"},
      {"health", {"health"}, "", 0, "SERVING\n", ""},
  };
  for (const auto& e : Endpoints()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(e.name) + ": " + c.what);
      // The endpoint flags go before the command, as in "-pipe health".
      std::vector<std::string> args = e.flags;
      args.insert(args.end(), c.args.begin(), c.args.end());
      const auto run = Pmctl(args, c.input);
      EXPECT_EQ(run.status, c.status) << run.err;
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, c.err);
    }
  }
  // The pipe's calls came from the client's own process, as its user: over TCP Wine names no
  // caller, so only the pipe can have brought this record.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // The log escapes the backslash between domain and user, so the pattern asks for two literal
  // ones. Wine names its Windows user after the Unix account, hence the lookup by uid.
  const std::regex pipe_caller(
      R"re(msg="rpc received" method=/halvorn\.pm\.windows\.v1\.WindowsPrivilegedHelperService/GetNessusAgentUuid .* caller="[^"\\]+\\\\)re" +
      std::string(pw->pw_name) + R"re( pid=\d+")re");
  EXPECT_TRUE(std::regex_search(helper_->Stderr(), pipe_caller)) << helper_->Stderr();
}

// The field "name: " is six characters long, so the parser misses the value at column 7.
TEST_F(PmctlWine, BadInputIsRefusedBeforeAnythingIsSent) {
  for (const auto& e : Endpoints()) {
    SCOPED_TRACE(e.name);
    std::vector<std::string> args = e.flags;
    args.insert(args.end(), {"IsTaskScheduled", "name: "});
    const auto run = Pmctl(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("halvorn-pmctl: request of IsTaskScheduled: line 1 column 7: "));
  }
  // The helper and its log are shared by the suite, so this holds only while no other test here
  // calls IsTaskScheduled with a valid request.
  EXPECT_THAT(helper_->Stderr(), ::testing::Not(HasSubstr("IsTaskScheduled")));
}

}  // namespace
}  // namespace halvorn::testing
