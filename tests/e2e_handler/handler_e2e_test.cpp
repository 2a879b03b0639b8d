// The six certificate and scanner-agent methods through the real binary over TCP, with recording
// fakes first on the helper's PATH.
#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/files/paths.h"
#include "pmctl/run_pmctl.h"
#include "support/fake_tools.h"
#include "support/helper_process.h"
#include "support/signed_msi.h"
#include "support/temp_dir.h"

namespace halvorn::testing {
namespace {

using Behaviour = FakeTools::Behaviour;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
namespace pb = ::halvorn::pm::windows::v1;
using std::chrono::milliseconds;
using std::chrono::seconds;

// HALVORN_SOURCE_DIR has to be a string literal, since it is joined to the rest at compile time.
// The script is therefore run from the source tree.
constexpr char kGrpcioCall[] = HALVORN_SOURCE_DIR "/tests/e2e_handler/grpcio_call.py";
constexpr char kUuid[] = "5f0c6a2e-8d1b-4c3a-9e7f-0a1b2c3d4e5f";

// Reads the sequence length from the high bits of the lead byte, then checks the bytes that
// follow. For "ü", 0xC3 0xBC: 0xC3 >> 5 is 6, so n is 2, and 0xBC & 0xC0 is 0x80, so it passes. An
// empty string is valid.
bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // n is 0 for a byte that cannot start a character, such as a lone 0x80. The length test
    // catches a character cut off at the end of the text and keeps s[i + k] below within bounds.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Tests put their fakes and files in the prefix, call Start, then talk to the helper through
// stub_. The test body owns the helper, so it is destroyed before the prefix and the fakes, which
// belong to the fixture.
class HandlerE2E : public ::testing::Test {
 protected:
  // The prefix is chosen before the helper starts so that fixed-path fakes can be placed in it.
  std::unique_ptr<HelperProcess> Start(std::vector<std::string> args = {}) {
    HelperProcess::Options opts;
    opts.prefix = prefix_.path();
    opts.args = std::move(args);
    opts.env["PATH"] = fakes_.SearchPath();
    // Moves the program data folder to another drive: the agent's uuid file is looked up under
    // D:\Data. The helper's private copies are still expected under C:\ProgramData.
    opts.env["PROGRAMDATA"] = "D:\\Data";
    auto helper = std::make_unique<HelperProcess>(opts);
    // The stub comes from the running helper, so a test must call Start before it uses stub_.
    stub_ = helper->TcpStub();
    return helper;
  }
  std::string Native(const std::string& windows_path) { return platform::NativePath(windows_path); }
  // Writes to the native path but returns the Windows one, which is the form the requests carry.
  std::string MakeFile(const std::string& windows_path, const std::string& content = "x") {
    WriteFile(Native(windows_path), content);
    return windows_path;
  }
  // A package signed under the machine's trusted test root.
  std::string SignedPackage(const std::string& windows_path) {
    TrustTestRoot(prefix_.path());
    PlacePackage(TestPackages::Get().signed_msi, windows_path);
    return windows_path;
  }
  static void Deadline(grpc::ClientContext& c, std::chrono::milliseconds d) {
    c.set_deadline(std::chrono::system_clock::now() + d);
  }

  // Declared before prefix_env_, whose initialiser reads prefix_.path(). Members are initialised
  // in declaration order, so swapping the two would read a directory object not yet built.
  TempDir prefix_;
  ScopedEnv prefix_env_{"HALVORN_PREFIX", prefix_.path()};  // for NativePath here
  FakeTools fakes_;
  std::unique_ptr<pb::WindowsPrivilegedHelperService::Stub> stub_;
};

TEST_F(HandlerE2E, AllSixMethodsSucceedAgainstFakes) {
  fakes_.Add("powershell.exe");
  // A non-zero exit that must still come back as OK; compare 1603 in the next test, which becomes
  // INTERNAL.
  fakes_.Add("msiexec.exe", Behaviour().Exit(3010));
  // Placed at the agent's install path and not on the PATH. It exits 1 after printing its banner,
  // so the version 10.7.3 expected below has to come from the output in spite of the exit code.
  fakes_.AddAt(Native("C:\\Program Files\\Tenable\\Nessus Agent\\nessuscli.exe"),
               Behaviour().Out("nessuscli (Nessus Agent) 10.7.3 (#114) WINDOWS\r\n").Exit(1));
  // The spaces in front and the line end behind must be gone from the answer, which is compared
  // with the bare kUuid.
  MakeFile("D:\\Data\\Tenable\\Nessus Agent\\nessus\\uuid", std::string("  ") + kUuid + "\r\n");
  // The root has to be a real certificate because the helper records it before the import. The
  // intermediate below gets by with the content "x".
  const auto root = MakeFile("C:\\certs\\root ca.cer", ReadFile(TestPackages::Get().root_pem));
  const auto inter = MakeFile("C:\\certs\\inter ca.cer");
  const auto pfx = MakeFile("C:\\certs\\me.pfx");
  const auto msi = SignedPackage("C:\\pkgs\\NessusAgent.msi");
  const auto helper = Start();

  {
    // Each call gets its own block and its own context, because a grpc::ClientContext cannot be
    // reused for a second call.
    grpc::ClientContext c;
    pb::ImportRootCertificatesRequest req;
    req.set_root_cert_file(root);
    req.set_intermediate_cert_file(inter);
    pb::ImportRootCertificatesResponse resp;
    const auto st = stub_->ImportRootCertificates(&c, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.status().type(), core::status::STATUS_CODE_OK);
  }
  {
    grpc::ClientContext c;
    pb::ImportMachineCertificateRequest req;
    req.set_pfx_file(pfx);
    req.set_password("pw");
    pb::ImportMachineCertificateResponse resp;
    const auto st = stub_->ImportMachineCertificate(&c, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // A successful import removes the file; the secrets test below shows that a failed one leaves
    // it in place.
    EXPECT_FALSE(Exists(Native(pfx)));
  }
  {
    grpc::ClientContext c;
    pb::RemoveMachineCertificateRequest req;
    req.set_serial("0a1b2c");
    pb::RemoveMachineCertificateResponse resp;
    const auto st = stub_->RemoveMachineCertificate(&c, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  const auto ps = fakes_.Calls("powershell.exe");
  // Two runs for the root and the intermediate, one for the PFX, one for the removal. A hard
  // assertion, because the lines below index ps[0] to ps[3].
  ASSERT_EQ(ps.size(), 4u);
  // Each file reaches PowerShell as the helper's private copy of it.
  const std::string copy = R"(C:\\ProgramData\\halvorn-pm\\copies\\[0-9a-f]{32})";
  EXPECT_THAT(ps[0].Env("HALVORN_PM_ARG_CERT_FILE").value_or(""), ::testing::MatchesRegex(copy));
  EXPECT_THAT(ps[1].Env("HALVORN_PM_ARG_CERT_FILE").value_or(""), ::testing::MatchesRegex(copy));
  EXPECT_THAT(ps[2].Env("HALVORN_PM_ARG_PFX_FILE").value_or(""), ::testing::MatchesRegex(copy));
  EXPECT_EQ(ps[2].Env("HALVORN_PM_ARG_PFX_PASSWORD"), "pw");
  EXPECT_EQ(ps[3].Env("HALVORN_PM_ARG_SERIAL"), "0a1b2c");

  {
    grpc::ClientContext c;
    pb::GetNessusAgentUuidResponse resp;
    const auto st = stub_->GetNessusAgentUuid(&c, {}, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.uuid(), kUuid);
    EXPECT_EQ(resp.status().type(), core::status::STATUS_CODE_OK);
  }
  {
    grpc::ClientContext c;
    pb::GetNessusAgentVersionResponse resp;
    const auto st = stub_->GetNessusAgentVersion(&c, {}, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.version().major(), 10);
    EXPECT_EQ(resp.version().minor(), 7);
    EXPECT_EQ(resp.version().patch(), 3);
  }
  {
    grpc::ClientContext c;
    pb::InstallNessusAgentRequest req;
    req.set_msi_file(msi);
    // The space, semicolon and quotes here, and the $ and backtick in the key, mean something to a
    // shell. They must reach msiexec unchanged, each property as one argument.
    req.set_groups("Lab; \"Ops\"");
    req.set_server("cloud.example:443");
    req.set_key("k=$y`");
    pb::InstallNessusAgentResponse resp;
    const auto st = stub_->InstallNessusAgent(&c, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_THAT(fakes_.Calls("msiexec.exe").at(0).args,
                ElementsAre("/i", MatchesRegex(kPinnedCopyRegex), "NESSUS_GROUPS=Lab; \"Ops\"",
                            "NESSUS_SERVER=cloud.example:443", "NESSUS_KEY=k=$y`",
                            "NESSUS_OFFLINE_INSTALL=yes", "/qn", kNoRestart, kVerboseLog,
                            MatchesRegex(InstallerLogRegex("InstallNessusAgent"))));
  }
}

TEST_F(HandlerE2E, ErrorsArriveWithTheirCodesAndTexts) {
  fakes_.Add("msiexec.exe", Behaviour().Err("Fehler 1603 – fatal\r\n").Exit(1603));
  const auto msi = SignedPackage("C:\\pkgs\\agent.msi");
  const auto helper = Start();

  // Each row gets one step further: an empty path is a bad argument, a path without a file is
  // NOT_FOUND, and the signed package gets as far as the fake msiexec, whose exit code and error
  // text form the message.
  const struct {
    std::string msi_file;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"", grpc::StatusCode::INVALID_ARGUMENT, "msi_file is required"},
      {"C:\\pkgs\\none.msi", grpc::StatusCode::NOT_FOUND, "msi not found at C:\\pkgs\\none.msi"},
      {msi, grpc::StatusCode::INTERNAL,
       "nessus install failed: msiexec.exe exit 1603: Fehler 1603 – fatal"},
  };
  for (const auto& c : cases) {
    grpc::ClientContext cc;
    pb::InstallNessusAgentRequest req;
    req.set_msi_file(c.msi_file);
    pb::InstallNessusAgentResponse resp;
    const auto st = stub_->InstallNessusAgent(&cc, req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.message;
    EXPECT_EQ(st.error_message(), c.message);
  }

  // This test wrote no uuid file. The error must show the Windows path built from PROGRAMDATA, not
  // the native path inside the prefix.
  grpc::ClientContext cc;
  pb::GetNessusAgentUuidResponse resp;
  const auto st = stub_->GetNessusAgentUuid(&cc, {}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(),
            "nessus agent uuid file not found at D:\\Data\\Tenable\\Nessus Agent\\nessus\\uuid");
}

// Client cancel and deadline both end the running tool, and the second import never starts.
TEST_F(HandlerE2E, EndedCallTerminatesItsToolAndStartsNoMore) {
  // The sleep outlasts the 2 second deadline, so the tool is still running when the call ends. The
  // grandchild makes the process group check below stricter: ending just the direct child would
  // not empty the group.
  fakes_.Add("powershell.exe", Behaviour().Out("importing").LeaveGrandchild().Sleep(seconds(60)));
  const auto root = MakeFile("C:\\certs\\root.cer", ReadFile(TestPackages::Get().root_pem));
  const auto helper = Start();

  for (bool by_deadline : {true, false}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "client cancel");
    // The fake's count carries over between the turns, so this turn's run is number 1 in the first
    // and number 2 in the second.
    const size_t call = fakes_.CallCount("powershell.exe") + 1;
    grpc::ClientContext c;
    Deadline(c, by_deadline ? seconds(2) : seconds(60));
    // The stub call blocks this thread, so the cancel has to come from another one. It waits until
    // the tool has started, so that the cancel lands in the middle of a run.
    std::thread canceller([&] {
      if (!by_deadline && fakes_.WaitForCall("powershell.exe", call)) c.TryCancel();
    });
    pb::ImportRootCertificatesRequest req;
    req.set_root_cert_file(root);
    req.set_intermediate_cert_file(root);
    pb::ImportRootCertificatesResponse resp;
    const auto st = stub_->ImportRootCertificates(&c, req, &resp);
    // The thread holds references to c and call, so it must be finished before this turn's locals
    // go away.
    canceller.join();
    EXPECT_EQ(st.error_code(),
              by_deadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED);
    // Makes sure the run has been recorded before at(call - 1) reads it; without the record, at()
    // would throw.
    ASSERT_TRUE(fakes_.WaitForCall("powershell.exe", call));
    const auto fake = fakes_.Calls("powershell.exe").at(call - 1);
    EXPECT_TRUE(WaitProcessGroupGone(fake.pid)) << "the tool outlived its call";
    // Gives a second import time to show up, since one started late would otherwise slip past the
    // count.
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(fakes_.CallCount("powershell.exe"), call) << "the next import was started";
  }
}

// A tool's long output would make the status too large for the client's header limit (8 KiB in
// gRPC's C core and in grpc-java); the client must still get the code and a readable text, and the
// debug log keeps the whole output.
TEST_F(HandlerE2E, LongToolOutputReachesTheClientShortened) {
  std::string ascii;
  while (ascii.size() < 10000) ascii += "0123456789";
  std::string umlauts;
  // Each "ü" is two bytes, so this is 6000 bytes. gRPC percent-encodes them in the status header
  // at three characters a byte, about 18000 on the wire, more than the longer ASCII text needs.
  for (int i = 0; i < 3000; ++i) umlauts += "\u00fc";
  const auto ascii_run = Behaviour().Out(ascii).Exit(1);
  const auto umlaut_run = Behaviour().Out(umlauts).Exit(1);
  // The order follows the loops below: the first client gets the ASCII text and then the umlauts,
  // and the second client the same again.
  fakes_.Add("powershell.exe", {ascii_run, umlaut_run, ascii_run, umlaut_run});
  const auto helper = Start({"-log-level=debug"});

  // grpc++ first, then grpcio: both carry gRPC's C core and its header limit.
  const auto grpcpp = [&]() -> std::pair<grpc::StatusCode, std::string> {
    grpc::ClientContext cc;
    Deadline(cc, seconds(30));
    pb::RemoveMachineCertificateRequest req;
    req.set_serial("01");
    pb::RemoveMachineCertificateResponse resp;
    const auto st = stub_->RemoveMachineCertificate(&cc, req, &resp);
    return {st.error_code(), st.error_message()};
  };
  const auto grpcio = [&]() -> std::pair<grpc::StatusCode, std::string> {
    const std::string out =
        RunCommand({"/usr/bin/python3", kGrpcioCall, helper->tcp_addr()}, {}, "", seconds(60)).out;
    const size_t eol = out.find('\n');
    const std::string code = out.substr(0, eol);
    // Without a line break the whole output is taken as the code. The check is needed because npos
    // + 1 wraps to 0 and would repeat that output as the text.
    const std::string text = eol == std::string::npos ? "" : out.substr(eol + 1);
    // An answer other than INTERNAL, such as a Python error, becomes UNKNOWN and keeps its output
    // in the text, so the failed assertion prints it.
    return {code == "INTERNAL" ? grpc::StatusCode::INTERNAL : grpc::StatusCode::UNKNOWN,
            code + ": " + text};
  };
  for (const auto& client : {std::function(grpcpp), std::function(grpcio)}) {
    for (const auto* output : {&ascii, &umlauts}) {
      auto [code, msg] = client();
      ASSERT_EQ(code, grpc::StatusCode::INTERNAL) << msg;
      // Takes off the ten characters the grpcio lambda puts in front, so both clients' texts meet
      // the same checks.
      if (msg.rfind("INTERNAL: ", 0) == 0) msg.erase(0, 10);
      EXPECT_LE(msg.size(), 4096u);
      EXPECT_THAT(msg, MatchesRegex("remove machine certificate: .* \u2014 .* \u2026 [0-9]+ "
                                    "bytes left out \u2026 .*"));
      // The end of the output must survive the cut. Thirty bytes are 15 whole umlauts, so the
      // comparison starts on a character boundary.
      EXPECT_EQ(msg.substr(msg.size() - 30), output->substr(output->size() - 30));
      EXPECT_TRUE(ValidUtf8(msg)) << msg;
    }
  }
  EXPECT_THAT(helper->Stderr(), HasSubstr(ascii));
}

TEST_F(HandlerE2E, SecretsReachNoLogAndNoErrorText) {
  const std::string key = "NessusKey-7f3e";
  const std::string password = "Pfx-Pa55-9c1d";
  // Both fakes repeat the secret in their error output, which otherwise becomes part of the status
  // text, as the 1603 case above shows.
  fakes_.Add("msiexec.exe", Behaviour().Err("invalid key " + key + "\n").Exit(1603));
  fakes_.Add("powershell.exe", Behaviour().Err("bad password " + password + "\n").Exit(1));
  const auto msi = SignedPackage("C:\\pkgs\\agent.msi");
  const auto pfx = MakeFile("C:\\certs\\me.pfx");
  // Debug level, because that log keeps the tools' whole output and is the hardest place to keep a
  // secret out of.
  const auto helper = Start({"-log-level=debug"});

  grpc::ClientContext c1;
  pb::InstallNessusAgentRequest install;
  install.set_msi_file(msi);
  // Groups and server stay unset, yet the key is expected at argument 4 below, the same place as
  // in the full install above.
  install.set_key(key);
  pb::InstallNessusAgentResponse r1;
  const auto st1 = stub_->InstallNessusAgent(&c1, install, &r1);
  EXPECT_EQ(st1.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(st1.error_message(), Not(HasSubstr(key)));

  grpc::ClientContext c2;
  pb::ImportMachineCertificateRequest import;
  import.set_pfx_file(pfx);
  import.set_password(password);
  pb::ImportMachineCertificateResponse r2;
  const auto st2 = stub_->ImportMachineCertificate(&c2, import, &r2);
  EXPECT_EQ(st2.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(st2.error_message(), Not(HasSubstr(password)));
  EXPECT_TRUE(Exists(Native(pfx)));

  // Both calls really carried their secrets to the tools.
  EXPECT_EQ(fakes_.Calls("msiexec.exe").at(0).args.at(4), "NESSUS_KEY=" + key);
  EXPECT_EQ(fakes_.Calls("powershell.exe").at(0).Env("HALVORN_PM_ARG_PFX_PASSWORD"), password);
  // Read after both calls, so the checks below cover the log of each.
  const auto log = helper->Stderr();
  EXPECT_THAT(log, Not(HasSubstr(key)));
  EXPECT_THAT(log, Not(HasSubstr(password)));
  // Every call names who made it: this test process, over TCP.
  EXPECT_THAT(log, HasSubstr(" caller=\""));
  // For user 1000 and process 4321 this looks for "(1000) pid=4321" and the closing quote, which
  // stops a longer pid from matching.
  EXPECT_THAT(log, HasSubstr("(" + std::to_string(::geteuid()) +
                             ") pid=" + std::to_string(::getpid()) + "\""))
      << log;
}

}  // namespace
}  // namespace halvorn::testing
