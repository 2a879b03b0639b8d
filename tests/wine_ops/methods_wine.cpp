// Every operation of halvorn-pm.exe under Wine with recording fake tools: the argument list each
// tool receives through the real Windows path (CreateProcessW, then GetCommandLineW and
// CommandLineToArgvW in the tool), the values handed to PowerShell through the environment, and
// the msiexec command line in the Windows Installer's own quoting.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "ops_wine.h"
#include "support/signed_msi.h"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Tools are handed private copies of the caller's files, below ProgramData under random names:
// each such path in `text` becomes "<copy>"; msiexec's verbose log of a method "<log:Method>".
std::string Copies(const std::string& text) {
  // Both folders share one pattern, 32 lower-case hex digits and perhaps `.msi`. A caller's own
  // path does not match and stays in the text, so a tool that was handed the original file fails
  // the comparison.
  static const std::regex copy(
      R"(C:\\ProgramData\\halvorn-pm\\(copies|packages)\\[0-9a-f]{32}(\.msi)?)");
  // Group 1 keeps the method name; the time stamp is dropped because it differs from run to run.
  // The log of InstallSamAgent becomes `<log:InstallSamAgent>`.
  static const std::regex log(
      R"(C:\\ProgramData\\halvorn-pm\\logs\\msiexec-([A-Za-z]+)-[0-9]{8}T[0-9]{6}\.[0-9]{3}Z\.log)");
  return std::regex_replace(std::regex_replace(text, copy, "<copy>"), log, "<log:$1>");
}

// Upper and lower case are mixed so that a change of case on the way back would show.
constexpr char kUuid[] = "6F1C2A7E-3b9d-4c55-8e21-0a9b7c3d4e5f";
constexpr char kPsPrefix[] = "HALVORN_PM_ARG_";
const Args kPs = {"-NoProfile", "-NonInteractive", "-Command"};

// One helper, one set of fakes and one file folder serve the whole suite, while the call record is
// cleared and the stub made anew for each test. Clear() leaves in place what Set() prepared, so a
// test that calls Set() must also call Reset(), or later tests get that output.
class WineMethods : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fakes come before the helper because their folder and DLL overrides go into its
    // environment at the start.
    fakes_ = std::make_unique<WineFakes>(std::vector<std::string>{"netsh.exe", "net.exe", "sc.exe",
                                                                  "schtasks.exe", "icacls.exe",
                                                                  "powershell.exe", "msiexec.exe"});
    files_ = std::make_unique<TempDir>();
    // The packages in these tests are files holding just `x`, without a signature, so the policy
    // has to let them through.
    SetAllowUnsignedInstallers(true);
    fs::create_directories(NessusDir());
    // nessuscli is run from its install folder and not from the system folder, so its fake goes
    // there. Overwriting lets a run start over the leftovers of one that was cut short.
    fs::copy_file(WinBuildDir() + "/fake_tool.exe", NessusDir() + "/nessuscli.exe",
                  fs::copy_options::overwrite_existing);
    fs::create_directories(UuidDir());
    // The label and the line end must not come back: the uuid test expects the bare value.
    WriteFile(UuidDir() + "/uuid", std::string("id: ") + kUuid + "\r\n");
    helper_ = std::make_unique<WineHelper>(std::map<std::string, std::string>{
        // Copies first on PATH too: the helper must run the system folder's only.
        {"WINEPATH", fakes_->win_dir()},
        {"WINEDLLOVERRIDES", fakes_->DllOverrides()},
        {"HALVORN_FAKE_DIR", fakes_->win_dir()},
        {"HALVORN_FAKE_ENV", std::string(kPsPrefix) + "CERT_FILE;" + kPsPrefix + "PFX_FILE;" +
                                 kPsPrefix + "PFX_PASSWORD;" + kPsPrefix + "SERIAL"}});
  }

  static void TearDownTestSuite() {
    // The helper stops first, so that it no longer runs while its policy, files and fake tools are
    // taken away.
    helper_.reset();
    SetAllowUnsignedInstallers(false);
    fs::remove_all(DriveC() + "/Program Files/Tenable");
    fs::remove_all(DriveC() + "/ProgramData/Tenable");
    fs::remove_all(DriveC() + "/ProgramData/Cisco");
    files_.reset();
    fakes_.reset();
  }

  void SetUp() override {
    // The helper's constructor keeps a failed start as text instead of throwing. Checking it here
    // fails each test with that text and skips its body.
    ASSERT_EQ(helper_->error(), "");
    fakes_->Clear();
    stub_ = helper_->NewStub();
  }

  // Every system tool ran from the system folder, none from the copies first on PATH.
  void TearDown() override {
    for (const auto& c : fakes_->Calls()) {
      if (c.tool == "nessuscli") continue;  // a full path, used as it is
      EXPECT_EQ(Program(c), SystemFolderFakes::WinPathOf(c.tool + ".exe")) << c.raw;
    }
  }

  static std::string NessusDir() { return DriveC() + "/Program Files/Tenable/Nessus Agent"; }
  static std::string UuidDir() { return DriveC() + "/ProgramData/Tenable/Nessus Agent/nessus"; }

  // A file under the test folder, and its Windows path.
  static std::string File(const std::string& name, const std::string& content = "x") {
    WriteFile(*files_ / name, content);
    return WinPath(*files_ / name);
  }

  // Tool and arguments in the order of the runs, so that one comparison covers both the content
  // and the sequence.
  static std::vector<std::pair<std::string, Args>> ToolArgs() {
    std::vector<std::pair<std::string, Args>> out;
    for (const auto& c : fakes_->Calls()) out.emplace_back(c.tool, c.args);
    return out;
  }

  // The program as the raw command line names it (quoted first by the helper).
  static std::string Program(const FakeCall& c) {
    // The search starts at 1 to pass the opening quote. For `"C:\x.exe" /qn` it finds the closing
    // quote at 9, and the 8 characters from 1 are `C:\x.exe`.
    const auto end = c.raw.find('"', 1);
    return end == std::string::npos ? c.raw : c.raw.substr(1, end - 1);
  }

  // What follows the program on the raw command line.
  static std::string RawTail(const FakeCall& c) {
    const auto end = c.raw.find('"', 1);
    // Skips the closing quote and one space: with the quote at 9, the tail starts at 11. This
    // needs a run that has arguments, as substr() throws when the start lies beyond the end.
    return end == std::string::npos ? c.raw : c.raw.substr(end + 2);
  }

  static inline std::unique_ptr<WineFakes> fakes_;
  static inline std::unique_ptr<TempDir> files_;
  static inline std::unique_ptr<WineHelper> helper_;
  std::unique_ptr<Stub> stub_;
};

TEST_F(WineMethods, CertificatesReachPowerShellThroughTheEnvironmentOnly) {
  // A real certificate: the helper records the root before the import.
  const std::string root = File("root it's $x; `y`.cer", ReadFile(TestPackages::Get().root_pem));
  const std::string inter = File("inter (1).cer");
  pb::ImportRootCertificatesRequest roots;
  roots.set_root_cert_file(root);
  roots.set_intermediate_cert_file(inter);
  pb::ImportRootCertificatesResponse roots_resp;
  auto st = stub_->ImportRootCertificates(Ctx().get(), roots, &roots_resp);
  ASSERT_TRUE(st.ok()) << st.error_message();

  // Quotes, a subexpression, a backtick and a %variable% would each be changed or run if the
  // password became part of a script or shell text; it has to arrive unchanged.
  const std::string password = "p\"w' $(whoami); `n` %PATH%";
  const std::string pfx = File("machine cert.pfx");
  pb::ImportMachineCertificateRequest machine;
  machine.set_pfx_file(pfx);
  machine.set_password(password);
  pb::ImportMachineCertificateResponse machine_resp;
  st = stub_->ImportMachineCertificate(Ctx().get(), machine, &machine_resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(Exists(*files_ / "machine cert.pfx"));  // deleted after the import

  pb::RemoveMachineCertificateRequest remove;
  remove.set_serial("0a1B2c");
  pb::RemoveMachineCertificateResponse remove_resp;
  st = stub_->RemoveMachineCertificate(Ctx().get(), remove, &remove_resp);
  ASSERT_TRUE(st.ok()) << st.error_message();

  const auto calls = fakes_->Calls();
  // The root request makes two runs, one for each file; the machine import and the removal make
  // one each.
  ASSERT_EQ(calls.size(), 4u);
  // Row i belongs to call i. Call 2 carries two variables, so its PFX_FILE is checked after the
  // loop.
  const std::string vars[][2] = {{"CERT_FILE", "<copy>"},
                                 {"CERT_FILE", "<copy>"},
                                 {"PFX_PASSWORD", password},
                                 {"SERIAL", "0a1B2c"}};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].tool, "powershell");
    // The three fixed switches and the script text as one argument.
    ASSERT_EQ(calls[i].args.size(), 4u);
    EXPECT_EQ(Args(calls[i].args.begin(), calls[i].args.begin() + 3), kPs);
    // A variable that was asked for but not set is recorded as nullopt; value_or turns it into an
    // empty text, which fails the comparison.
    EXPECT_EQ(Copies(calls[i].env.at(kPsPrefix + vars[i][0]).value_or("")), vars[i][1]);
    // No request value on the command line.
    for (const std::string& value : {root, inter, password, std::string("0a1B2c")}) {
      EXPECT_EQ(calls[i].raw.find(value), std::string::npos) << calls[i].raw;
    }
  }
  EXPECT_EQ(Copies(calls[2].env.at(std::string(kPsPrefix) + "PFX_FILE").value_or("")), "<copy>");
}

TEST_F(WineMethods, NessusAgentUuidVersionAndInstallerCommandLine) {
  pb::GetNessusAgentUuidResponse uuid;
  auto st = stub_->GetNessusAgentUuid(Ctx().get(), {}, &uuid);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(uuid.uuid(), kUuid);

  fakes_->Set("nessuscli", "warning first\r\nnessuscli (Nessus Agent) 10.4.1 [build 20012]\r\n", 3);
  pb::GetNessusAgentVersionResponse version;
  st = stub_->GetNessusAgentVersion(Ctx().get(), {}, &version);
  // Reset comes before the assertion, because a failed ASSERT leaves the test at once and would
  // keep this output for later tests. The fake printed a warning first and exited with 3, yet the
  // version must still be found.
  fakes_->Reset("nessuscli");
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(version.version().major(), 10);
  EXPECT_EQ(version.version().minor(), 4);
  EXPECT_EQ(version.version().patch(), 1);

  const std::string msi = File("nessus agent.msi");
  pb::InstallNessusAgentRequest req;
  req.set_msi_file(msi);
  // Without proper quoting the quote would end the value and TRANSFORMS would become a property of
  // its own. The expected text doubles each inner quote: `"a"" TRANSFORMS=""x.mst"`.
  req.set_groups("a\" TRANSFORMS=\"x.mst");
  req.set_server("cloud.example:443 /qb");
  // In the installer's quoting a backslash does not escape a quote, so the expected text is `"k\"`
  // with a single backslash.
  req.set_key("k\\");
  pb::InstallNessusAgentResponse resp;
  st = stub_->InstallNessusAgent(Ctx().get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();

  const auto calls = fakes_->Calls();
  // Three requests but two runs: the uuid comes from its file, without a tool.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tool, "nessuscli");
  EXPECT_EQ(calls[0].args, Args{"-v"});
  EXPECT_EQ(calls[1].tool, "msiexec");
  // Compares the raw text, since CommandLineToArgvW follows other rules than msiexec and would
  // read the `\"` after `k` as a literal quote.
  EXPECT_EQ(Copies(RawTail(calls[1])),
            "/i \"<copy>"
            "\" NESSUS_GROUPS=\"a\"\" TRANSFORMS=\"\"x.mst\" NESSUS_SERVER=\"cloud.example:443 "
            "/qb\" NESSUS_KEY=\"k\\\" NESSUS_OFFLINE_INSTALL=\"yes\" /qn /norestart /l*v "
            "\"<log:InstallNessusAgent>\"");
}

TEST_F(WineMethods, WiredProfilesAndService) {
  const std::string profile = File("lan profile.xml");
  const std::string eap = File("eap user.xml");
  pb::InstallLanProfileRequest lan;
  lan.set_profile_file(profile);
  lan.add_interfaces("Ethernet");
  lan.add_interfaces("Ethernet 2");
  // An empty name is not skipped: it is expected as a run with a bare `interface=`.
  lan.add_interfaces("");
  lan.add_interfaces("Wi \"x\" \\");
  lan.set_eapuserdata_file(eap);
  pb::InstallLanProfileResponse lan_resp;
  auto st = stub_->InstallLanProfile(Ctx().get(), lan, &lan_resp);
  ASSERT_TRUE(st.ok()) << st.error_message();

  pb::EnsureWiredAutoConfigServiceResponse ensure;
  st = stub_->EnsureWiredAutoConfigService(Ctx().get(), {}, &ensure);
  ASSERT_TRUE(st.ok()) << st.error_message();

  const Args del = {"lan", "delete", "profile"};
  // Takes the list by value, so `del` stays unchanged for the next row.
  auto with = [](Args a, const std::string& last) {
    a.push_back(last);
    return a;
  };
  // The order counts: a delete for each listed interface, one without an interface, and only then
  // the add and the user data. The last two rows come from EnsureWiredAutoConfigService; sc
  // expects `start=` and `auto` as separate arguments.
  const std::vector<std::pair<std::string, Args>> want = {
      {"netsh", with(del, "interface=Ethernet")},
      {"netsh", with(del, "interface=Ethernet 2")},
      {"netsh", with(del, "interface=")},
      {"netsh", with(del, "interface=Wi \"x\" \\")},
      {"netsh", del},
      {"netsh", {"lan", "add", "profile", "filename=<copy>"}},
      {"netsh", {"lan", "set", "eapuserdata", "filename=<copy>", "allusers=yes"}},
      {"net", {"start", "dot3svc"}},
      {"sc", {"config", "dot3svc", "start=", "auto"}},
  };
  auto got = ToolArgs();
  for (auto& [tool, args] : got) {
    for (auto& a : args) a = Copies(a);
  }
  EXPECT_EQ(got, want);
  const auto calls = fakes_->Calls();
  // The comparison above does not stop the test when it fails, so this guards the index below.
  ASSERT_GE(calls.size(), 2u);
  // Parsed arguments cannot show where the quotes stood. They enclose the whole argument, and
  // words without spaces stay bare.
  EXPECT_EQ(RawTail(calls[1]), "lan delete profile \"interface=Ethernet 2\"");

  // A service already running on a German Windows: the phrase is translated (and written in the
  // OEM code page), the message number is not.
  fakes_->Set("net",
              "Der angeforderte Dienst wurde bereits gestartet.\r\n\r\n"
              "Sie erhalten weitere Hilfe, wenn Sie NET HELPMSG 2182 eingeben.\r\n\r\n",
              2);
  // The fake net exits with 2, so the success expected here has to come from its output.
  st = stub_->EnsureWiredAutoConfigService(Ctx().get(), {}, &ensure);
  fakes_->Reset("net");
  EXPECT_TRUE(st.ok()) << st.error_message();

  // A failing tool: its exit code and its output, as Windows delivered them.
  fakes_->Set("sc", "[SC] OpenService FAILED 5:\r\n\r\nAccess is denied.\r\n\r\n", 5);
  st = stub_->EnsureWiredAutoConfigService(Ctx().get(), {}, &ensure);
  fakes_->Reset("sc");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // The line breaks inside the output are kept and those at its end are cut. The three escaped
  // bytes are an em dash in UTF-8.
  EXPECT_EQ(st.error_message(),
            "sc config dot3svc: exit status 5 \xE2\x80\x94 [SC] OpenService FAILED 5:\r\n\r\n"
            "Access is denied.");
}

TEST_F(WineMethods, SamAgentAndScheduledTask) {
  const std::string msi = File("sam agent.msi");
  pb::InstallSamAgentRequest sam;
  sam.set_msi_file(msi);
  sam.set_org_unit("OU=Staff, DC=corp \"x\"");
  pb::InstallSamAgentResponse sam_resp;
  auto st = stub_->InstallSamAgent(Ctx().get(), sam, &sam_resp);
  ASSERT_TRUE(st.ok()) << st.error_message();

  fakes_->Set("schtasks", "Folder: \\\r\nTaskName:      \\SAM Agent Scan\r\nStatus: Ready\r\n");
  pb::IsTaskScheduledRequest task;
  task.set_name("SAM Agent Scan");
  pb::IsTaskScheduledResponse task_resp;
  st = stub_->IsTaskScheduled(Ctx().get(), task, &task_resp);
  fakes_->Reset("schtasks");
  ASSERT_TRUE(st.ok()) << st.error_message();
  // The list shows the task as `\SAM Agent Scan` after padding, while the request names it without
  // the backslash; the two must still match.
  EXPECT_TRUE(task_resp.scheduled());

  // The tools write the OEM code page (437 and 850 alike: 0x81 is ü, 0x82 é); names and texts
  // arrive as UTF-8.
  struct OemCase {
    // Raw bytes as the tool writes them; the request's name and the expected message are UTF-8.
    std::string out;
    uint32_t exit_code;
    grpc::StatusCode code;
    std::string message;
    bool scheduled;
  };
  // The literal is split after `\x81` because the `f` that follows is a hex digit and would be
  // read as part of the escape.
  const OemCase oem_cases[] = {
      {"TaskName:      \\Pr\x81"
       "fung\r\n",
       0, grpc::StatusCode::OK, "", true},
      {"FEHLER: Zugriff verweigert (Caf\x82).\r\n", 1, grpc::StatusCode::INTERNAL,
       "schtasks query failed: exit status 1 \xE2\x80\x94 FEHLER: Zugriff verweigert "
       "(Caf\xC3\xA9).",
       false},
  };
  for (const auto& c : oem_cases) {
    fakes_->Set("schtasks", c.out, c.exit_code);
    task.set_name(
        "Pr\xC3\xBC"
        "fung");
    // A failed call may leave the response untouched, and the first row's `true` would then be
    // taken for the second row's answer.
    task_resp.Clear();
    st = stub_->IsTaskScheduled(Ctx().get(), task, &task_resp);
    fakes_->Reset("schtasks");
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_EQ(task_resp.scheduled(), c.scheduled);
  }

  const auto calls = fakes_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].tool, "msiexec");
  // `corp "x"` ends in three quotes: the inner one doubled, then the one that closes the value.
  EXPECT_EQ(Copies(RawTail(calls[0])),
            "/i \"<copy>\" NAME_SCAN_ENGINE=\"OU=Staff, DC=corp \"\"x\"\"\" /qn /norestart /l*v "
            "\"<log:InstallSamAgent>\"");
  EXPECT_EQ(calls[1].tool, "schtasks");
  // The task name is not among the arguments: the query lists the tasks and the helper looks for
  // the name in the output.
  EXPECT_EQ(calls[1].args, (Args{"/Query", "/FO", "LIST"}));
}

TEST_F(WineMethods, VpnClientProfileAndWireguard) {
  const std::string msi = File("cisco client.msi");
  pb::InstallCiscoSecureClientRequest cisco;
  cisco.set_msi_file(msi);
  pb::InstallCiscoSecureClientResponse cisco_resp;
  auto st = stub_->InstallCiscoSecureClient(Ctx().get(), cisco, &cisco_resp);
  ASSERT_TRUE(st.ok()) << st.error_message();

  // CRLF and a lone LF are mixed to show that the content reaches the file byte for byte.
  const std::string content = "<?xml version=\"1.0\"?>\r\n<AnyConnectProfile/>\n";
  pb::InstallVpnProfileRequest vpn;
  // A slash and a colon cannot stand in a Windows file name. Each becomes a hyphen and the space
  // stays, giving `Staff-VPN- Main.xml`.
  vpn.mutable_profile()->set_tungroup("Staff/VPN: Main");
  vpn.mutable_profile()->set_content(content);
  pb::InstallVpnProfileResponse vpn_resp;
  st = stub_->InstallVpnProfile(Ctx().get(), vpn, &vpn_resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  const std::string dir = "C:\\ProgramData\\Cisco\\Cisco Secure Client\\VPN\\Profile";
  EXPECT_EQ(
      ReadFile(DriveC() + "/ProgramData/Cisco/Cisco Secure Client/VPN/Profile/Staff-VPN- Main.xml"),
      content);

  pb::StartWireguardResponse wg;
  st = stub_->StartWireguard(Ctx().get(), {}, &wg);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);

  const auto calls = fakes_->Calls();
  // One run for the client and one for the profile; the unimplemented WireGuard call starts no
  // tool.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tool, "msiexec");
  EXPECT_EQ(Copies(RawTail(calls[0])),
            "/i \"<copy>\" /qn /norestart /l*v \"<log:InstallCiscoSecureClient>\"");
  EXPECT_EQ(calls[1].tool, "icacls");
  // S-1-1-0 is the well-known SID of Everyone. The asterisk tells icacls that a SID follows, which
  // works whatever language Windows names the group in.
  EXPECT_EQ(calls[1].args, (Args{dir + "\\Staff-VPN- Main.xml", "/grant", "*S-1-1-0:(R)"}));
}

}  // namespace
}  // namespace halvorn::testing
