// halvorn-pmctl against the real helper over both endpoints: answers, refusals and failures as
// text and exit statuses, requests from standard input, and secrets read from standard input
// that reach the helper whole and show up nowhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "run_pmctl.h"
#include "support/fake_tools.h"
#include "support/helper_process.h"

namespace halvorn::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Stored with a line break in the agent's uuid file by SetUpTestSuite; the answer must carry it
// without one.
constexpr char kUuid[] = "6f1c2a7e-3b9d-4c55-8e21-0a9b7c3d4e5f";
// The status as the client prints it in text format. It starts the output of a call that returns
// more fields and is the whole output of one that returns none.
constexpr char kOk[] = "status {\n  type: STATUS_CODE_OK\n}\n";

// A way to reach the helper: a name for the trace and the flags that Run puts in front of a call's
// own arguments.
struct Endpoint {
  const char* name;
  std::vector<std::string> flags;
};

// One helper process, one prefix and one set of fake tools serve all tests of the suite. The
// helper's log and the fakes' recorded calls are therefore shared, so a test must not assume that
// it starts with none.
class Calls : public ::testing::Test {
 protected:
  // The helper starts last, because its environment and prefix are made from the fakes' search
  // path and the folder filled here.
  static void SetUpTestSuite() {
    prefix_ = new TempDir;
    const std::string key =
        prefix_->path() + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/halvorn";
    std::filesystem::create_directories(key);
    // The first line is the value's type and the next its one string. It disables the "vpn"
    // plugin, which is what the refused InstallVpnProfile case relies on.
    WriteFile(key + "/DisabledPlugins", "REG_MULTI_SZ\nvpn\n");
    const std::string nessus = prefix_->path() + "/drive_c/ProgramData/Tenable/Nessus Agent/nessus";
    std::filesystem::create_directories(nessus);
    WriteFile(nessus + "/uuid", std::string(kUuid) + "\n");
    std::filesystem::create_directories(prefix_->path() + "/drive_c/Certs");
    // Present so that the ImportRootCertificates cases fail on the missing root certificate and
    // not on this one.
    WriteFile(prefix_->path() + "/drive_c/Certs/intermediate.cer", "placeholder\n");
    fakes_ = new FakeTools;
    fakes_->Add("powershell.exe");
    // Runs at debug level, which makes the checks that its log holds no secret stricter.
    helper_ = new HelperProcess({.args = {"-log-level=debug"},
                                 .env = {{"PATH", fakes_->SearchPath()}},
                                 .prefix = prefix_->path()});
  }
  // The helper goes first, while the tools and the prefix it was started with still exist.
  static void TearDownTestSuite() {
    delete helper_;
    delete fakes_;
    delete prefix_;
  }

  // Built on each call, as the TCP address comes from the running helper. The "tcp" entry must
  // stay first: two tests pick it by index 0.
  static std::vector<Endpoint> Endpoints() {
    return {{"tcp", {"-addr", helper_->tcp_addr()}}, {"pipe", {"-pipe"}}};
  }
  static PmctlRun Run(const Endpoint& e, std::vector<std::string> args,
                      const std::string& input = "") {
    // Connection flags come before the method name and its arguments, so a case lists only what
    // follows them.
    args.insert(args.begin(), e.flags.begin(), e.flags.end());
    return RunPmctl(args, {{"HALVORN_PREFIX", prefix_->path()}}, input);
  }

  static inline TempDir* prefix_ = nullptr;
  static inline FakeTools* fakes_ = nullptr;
  static inline HelperProcess* helper_ = nullptr;
};

// Both endpoints must give the same status and the same text for each case. Status 1 goes with an
// error answered for the call; the usage and parse errors in the tests below end with 2.
TEST_F(Calls, AnswersRefusalsAndFailuresOverBothEndpoints) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out, err;  // the whole of standard error, or with `err_prefix` its start
    bool err_prefix = false;
  };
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
      {"not found",
       {"ImportRootCertificates",
        R"(root_cert_file: "C:\\Certs\\Zürich.cer" intermediate_cert_file: "C:\\Certs\\intermediate.cer")"},
       "",
       1,
       "",
       "NOT_FOUND: certificate file not found at C:\\Certs\\Zürich.cer\n"},
      {"request from standard input",
       {"ImportRootCertificates", "-"},
       "root_cert_file: 'C:\\\\Certs\\\\gone.cer'\nintermediate_cert_file: "
       "'C:\\\\Certs\\\\intermediate.cer'\n",
       1,
       "",
       "NOT_FOUND: certificate file not found at C:\\Certs\\gone.cer\n"},
      {"health", {"health"}, "", 0, "SERVING\n", ""},
      // The text is gRPC's own.
      {"health of an unknown service",
       {"health", "no.such.Service"},
       "",
       1,
       "",
       "NOT_FOUND: ",
       true},
  };
  for (const auto& e : Endpoints()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(e.name) + ": " + c.what);
      const auto run = Run(e, c.args, c.input);
      EXPECT_EQ(run.status, c.status) << run.err;
      EXPECT_EQ(run.out, c.out);
      // A prefix match is used only where the case asks for it; otherwise extra text on standard
      // error fails the case.
      if (c.err_prefix) {
        EXPECT_THAT(run.err, StartsWith(c.err));
      } else {
        EXPECT_EQ(run.err, c.err);
      }
    }
  }
}

// Bad input ends the client before it connects: nothing reaches the helper.
TEST_F(Calls, BadInputIsRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::string err;  // a part of standard error
  };
  // Lines and columns count from 1. "name: " is 6 characters long, so the missing value is
  // reported at column 7; the unknown field "task" is reported at column 5, just after its name;
  // the brace of "name {" on the second line is at column 6.
  const Case cases[] = {
      {"not text format",
       {"IsTaskScheduled", "name: "},
       "",
       "halvorn-pmctl: request of IsTaskScheduled: line 1 column 7: "},
      {"unknown field",
       {"IsTaskScheduled", "task: \"x\""},
       "",
       "halvorn-pmctl: request of IsTaskScheduled: line 1 column 5: "},
      {"unknown method", {"isTaskScheduled"}, "", "unknown method isTaskScheduled"},
      {"two requests", {"IsTaskScheduled", "name: \"a\"", "name: \"b\""}, "", "too many arguments"},
      {"bad text from standard input",
       {"IsTaskScheduled", "-"},
       "name: \"a\"\nname {\n",
       "halvorn-pmctl: request of IsTaskScheduled: line 2 column 6: "},
  };
  for (const auto& e : Endpoints()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(e.name) + ": " + c.what);
      const auto run = Run(e, c.args, c.input);
      // Status 2 sets bad input apart from a call that was made and failed, which ends with 1.
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_THAT(run.err, HasSubstr(c.err));
    }
  }
  // No other test of the suite sends this method to the shared helper. One that did could put the
  // name in the log and break this check.
  EXPECT_THAT(helper_->Stderr(), Not(HasSubstr("IsTaskScheduled")));
}

// The password travels whole (spaces, quotes, no line break) from the first line of standard
// input to the tool's environment, and is echoed by neither the client nor the helper's log.
TEST_F(Calls, PasswordFromStandardInput) {
  const std::string password = "s3cret \"pass\" word";
  for (const auto& e : Endpoints()) {
    SCOPED_TRACE(e.name);
    // Written again for each endpoint, so the second run does not depend on what the first left of
    // the file.
    WriteFile(prefix_->path() + "/drive_c/Certs/machine.pfx", "pfx\n");
    // The fakes are shared by the suite, so the count is compared with the one taken before the
    // run and not with zero.
    const size_t before = fakes_->CallCount("powershell.exe");
    // The line ends in CR LF and more text follows it. The comparison with the tool's environment
    // below fails if the carriage return or any later input becomes part of the password.
    const auto run = Run(
        e, {"-password-stdin", "ImportMachineCertificate", R"(pfx_file: "C:\\Certs\\machine.pfx")"},
        password + "\r\nthe rest of the input\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kOk);
    const auto calls = fakes_->Calls("powershell.exe");
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().Env("HALVORN_PM_ARG_PFX_PASSWORD"), password);
    // Looks for a fragment without quotes or spaces, which is found even where the password is
    // printed escaped or cut at a space.
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("s3cret")));
  }
  EXPECT_THAT(helper_->Stderr(), Not(HasSubstr("s3cret")));
}

// Each case must end with status 2, no output and a message naming the switch at fault or what
// standard input cannot supply.
TEST_F(Calls, SecretSwitchesAreRefusedWhereTheyCannotApply) {
  const auto tcp = Endpoints()[0];
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // The secret switches belong to particular methods, may not compete with a secret already in the
  // request, and need standard input for themselves. Empty input is an error and not an empty
  // password.
  const Case cases[] = {
      {"another method's switch",
       {"-key-stdin", "ImportMachineCertificate"},
       "x\n",
       "-key-stdin applies to InstallNessusAgent only"},
      {"secret given twice",
       {"-password-stdin", "ImportMachineCertificate", R"(pfx_file: "C:\\a.pfx" password: "p")"},
       "x\n",
       "-password-stdin: the request already holds a password"},
      {"no line on standard input",
       {"-password-stdin", "ImportMachineCertificate"},
       "",
       "-password-stdin: standard input ended before a line"},
      {"request and secret both on standard input",
       {"-key-stdin", "InstallNessusAgent", "-"},
       "x\n",
       "standard input cannot hold both the request and -key-stdin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = Run(tcp, c.args, c.input);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
}

// A secret typed into a request that does not parse is not repeated in the error.
TEST_F(Calls, ParseErrorsMaskSecrets) {
  const auto tcp = Endpoints()[0];
  // The secret stands where parsing fails or close to it: without quotes, in a string that is
  // never closed, and repeated as a stray word after a valid field. An error that quoted the
  // offending text would reveal it.
  const std::vector<std::vector<std::string>> requests = {
      {"ImportMachineCertificate", "pfx_file: \"C:\\\\a.pfx\" password: hunter2"},
      {"ImportMachineCertificate", "password: \"hunter2"},
      {"InstallNessusAgent", "key: hunter2 msi_file: \"C:\\\\n.msi\""},
      {"InstallNessusAgent", "key: \"hunter2\" hunter2"},
  };
  for (const auto& args : requests) {
    SCOPED_TRACE(args[1]);
    const auto run = Run(tcp, args);
    EXPECT_EQ(run.status, 2);
    // The position must still be given, so the mistake can be found without the text being shown.
    EXPECT_THAT(run.err, AllOf(HasSubstr("line 1 column"), Not(HasSubstr("hunter2"))));
  }
}

}  // namespace
}  // namespace halvorn::testing
