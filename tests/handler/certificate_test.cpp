/*
 * Exercises the handler's certificate calls against a fake powershell.exe, so no real certificate
 * store is touched. A test places files at Windows paths inside the fixture's private prefix,
 * scripts what the fake prints and returns, makes the call, then compares the status with the
 * arguments and environment the fake recorded. Two rules run through the tests: values from the
 * caller reach PowerShell through environment variables and not in the command text, and a failed
 * run is reported with its step, its exit status and its output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "handler/runners.h"
#include "handler_fixture.h"
#include "support/call_text.h"

namespace halvorn::testing {
namespace {

using Behaviour = FakeTools::Behaviour;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
namespace pb = ::halvorn::pm::windows::v1;

// Windows paths as a caller would send them; platform::NativePath maps them to real files under
// the prefix.
constexpr char kRoot[] = "C:\\certs\\root.cer";
constexpr char kInter[] = "C:\\certs\\inter.cer";
constexpr char kPfx[] = "C:\\certs\\machine.pfx";
// Environment variables through which values reach the commands. The expected command texts below
// spell these names out again, so a rename has to be made in both places.
constexpr char kCertVar[] = "HALVORN_PM_ARG_CERT_FILE";
constexpr char kPfxVar[] = "HALVORN_PM_ARG_PFX_FILE";
constexpr char kPasswordVar[] = "HALVORN_PM_ARG_PFX_PASSWORD";
constexpr char kSerialVar[] = "HALVORN_PM_ARG_SERIAL";
// What PowerShell is handed in place of a caller's file: the helper's private copy of it.
constexpr char kCopyRegex[] = R"(C:\\ProgramData\\halvorn-pm\\copies\\[0-9a-f]{32})";
// Every command first tells Windows PowerShell to write UTF-8 instead of the OEM code page.
const std::string kUtf8Output =
    "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; ";

// Quotes, `$`, `;` and back-ticks that would change a command if they were pasted into it.
const std::string kHostile = "a'b\"c$(Remove-Item x);`n$env:PATH %TEMP% ü";
// The same, less the double quote and colon that no Windows file name may hold.
const std::string kHostileName = "a'bc$(Remove-Item x);`n$PATH %TEMP% ü";

class CertificateTest : public HandlerTest {};

TEST_F(CertificateTest, RequestErrorsComeBeforeAnyTool) {
  MakeFile(kRoot);
  MakeFile(kPfx);
  // The fake is installed although it must not run: the zero count at the end then shows that the
  // requests were refused first, and not that the tool was missing.
  fakes_.Add("powershell.exe");
  // kRoot and kPfx exist; a request names its files by their text-format escapes.
  constexpr auto kInvalid = grpc::StatusCode::INVALID_ARGUMENT;
  constexpr auto kNotFound = grpc::StatusCode::NOT_FOUND;
  const std::string both_required = "root_cert_file and intermediate_cert_file are required";
  // When both files are missing the root is the one named, which fixes the order of the checks. A
  // path is quoted back as the caller wrote it, so "C:/certs/gone.cer" keeps its forward slashes.
  const struct {
    std::string method, request;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"ImportRootCertificates", R"(intermediate_cert_file: "C:\\certs\\root.cer")", kInvalid,
       both_required},
      {"ImportRootCertificates", R"(root_cert_file: "C:\\missing.cer")", kInvalid, both_required},
      {"ImportRootCertificates",
       R"(root_cert_file: "C:\\certs\\gone.cer" intermediate_cert_file: "C:\\certs\\also gone.cer")",
       kNotFound, "certificate file not found at C:\\certs\\gone.cer"},
      {"ImportRootCertificates",
       R"(root_cert_file: "C:\\certs\\root.cer" intermediate_cert_file: "C:/certs/gone.cer")",
       kNotFound, "certificate file not found at C:/certs/gone.cer"},
      {"ImportMachineCertificate", R"(password: "pw")", kInvalid, "pfx_file is required"},
      {"ImportMachineCertificate", R"(pfx_file: "C:\\certs\\gone.pfx")", kNotFound,
       "pfx not found at C:\\certs\\gone.pfx"},
      {"RemoveMachineCertificate", "", kInvalid, "serial is required"},
  };
  // CallText picks the handler method by name and takes the request as text, which lets one table
  // cover several request types.
  for (const auto& c : cases) {
    const auto st = CallText(handler_, ctx_, c.method, c.request);
    EXPECT_EQ(st.error_code(), c.code) << c.method << " " << c.request;
    EXPECT_EQ(st.error_message(), c.message) << c.method << " " << c.request;
  }
  EXPECT_EQ(fakes_.CallCount("powershell.exe"), 0u);
}

TEST_F(CertificateTest, ImportsRootThenIntermediateWithPathsOnlyInEnvironment) {
  // A folder passes the existence test; the cmdlet decides what it makes of it (it is handed an
  // empty private file in its place, as it is handed a private copy of each file).
  const std::string root =
      MakeFile("C:\\certs\\" + kHostileName + "\\root.cer", ReadFile(TestPackages::Get().root_pem));
  // This is the folder that holds root.cer, so it exists without being made separately.
  const std::string inter = "C:\\certs\\" + kHostileName;
  fakes_.Add("powershell.exe");
  pb::ImportRootCertificatesRequest req;
  req.set_root_cert_file(root);
  req.set_intermediate_cert_file(inter);
  pb::ImportRootCertificatesResponse resp;
  const auto st = handler_.ImportRootCertificates(ctx_, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.status().type(), core::status::STATUS_CODE_OK);

  const auto calls = fakes_.Calls("powershell.exe");
  // One run for each file, the root first. The stores differ: Root for the first file, CA for the
  // second.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(
      calls[0].args,
      ElementsAre("-NoProfile", "-NonInteractive", "-Command",
                  kUtf8Output + "Import-Certificate -FilePath $env:HALVORN_PM_ARG_CERT_FILE "
                                "-CertStoreLocation 'Cert:\\LocalMachine\\Root'"));
  EXPECT_THAT(calls[0].Env(kCertVar).value_or(""), MatchesRegex(kCopyRegex));
  // Index 3 is the command text, after the three PowerShell switches checked in full for the first
  // call.
  EXPECT_EQ(calls[1].args.at(3), kUtf8Output +
                                     "Import-Certificate -FilePath $env:HALVORN_PM_ARG_CERT_FILE "
                                     "-CertStoreLocation 'Cert:\\LocalMachine\\CA'");
  EXPECT_THAT(calls[1].Env(kCertVar).value_or(""), MatchesRegex(kCopyRegex));
  // The caller's own file stays after a successful import, whereas a PFX file is deleted.
  EXPECT_TRUE(Exists(platform::NativePath(root)));
}

TEST_F(CertificateTest, ImportFailuresReportOutputAndStopThere) {
  MakeFile(kRoot, ReadFile(TestPackages::Get().root_pem));
  // The content is just "x". Only the root file has to parse as a certificate before its import,
  // so the second run below is still reached.
  MakeFile(kInter);
  pb::ImportRootCertificatesRequest req;
  req.set_root_cert_file(kRoot);
  req.set_intermediate_cert_file(kInter);
  pb::ImportRootCertificatesResponse resp;

  // The line ending of the tool's output is trimmed from the message expected below.
  fakes_.Add("powershell.exe", Behaviour().Err("Import-Certificate : bad root\r\n").Exit(1));
  auto st = handler_.ImportRootCertificates(ctx_, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(),
            "import root certificate: exit status 1 \u2014 Import-Certificate : bad root");
  // One run only: after a failed root the intermediate is not tried.
  EXPECT_EQ(fakes_.CallCount("powershell.exe"), 1u);

  // A list gives one behaviour for each run in turn: the root import succeeds and the intermediate
  // exits with 2. Adding the fake again also restarts its call count, so 2 below does not include
  // the earlier run.
  fakes_.Add("powershell.exe", {Behaviour(), Behaviour().Exit(2)});
  st = handler_.ImportRootCertificates(ctx_, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // With no output the message still ends in the dash and a space.
  EXPECT_EQ(st.error_message(), "import intermediate certificate: exit status 2 \u2014 ");
  EXPECT_EQ(fakes_.CallCount("powershell.exe"), 2u);
}

// Every certificate of a root file is recorded, by thumbprint, before the import runs, where only
// the helper writes; a file whose certificates cannot be told is not imported at all.
TEST_F(CertificateTest, RootIsRecordedBeforeItsImport) {
  // A chain offers a root, a CA and a leaf certificate, each with its thumbprint, which is also
  // the name of its file in the record folder.
  const auto& chain = TestChain::Get("import");
  const std::string record = platform::NativePath("C:\\ProgramData\\halvorn-pm\\imported-roots");
  // Two certificates in one file, to show that the record covers more than the first of them.
  MakeFile(kRoot, ReadFile(chain.root_pem) + ReadFile(chain.ca_pem));
  MakeFile(kInter, ReadFile(chain.leaf_pem));
  pb::ImportRootCertificatesRequest req;
  req.set_root_cert_file(kRoot);
  req.set_intermediate_cert_file(kInter);
  pb::ImportRootCertificatesResponse resp;
  // The record exists while the import runs.
  fakes_.Add("powershell.exe",
             Behaviour().Run("test -f '" + record + "/" + chain.root_thumbprint + "' || exit 9"));
  auto st = handler_.ImportRootCertificates(ctx_, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(fakes_.CallCount("powershell.exe"), 2u);
  EXPECT_TRUE(Exists(record + "/" + chain.ca_thumbprint));
  // The intermediate file's certificates are no roots.
  EXPECT_FALSE(Exists(record + "/" + chain.leaf_thumbprint));

  // A root the machine trusted before is the organisation's: imported again, it is not recorded.
  const auto& deployed = TestChain::Get("deployed");
  // Puts this root among those the machine already trusts. The CA beside it in the file is not
  // listed there, so it is still recorded.
  WriteFile(prefix_ / "trust/roots.pem", ReadFile(deployed.root_pem));
  MakeFile(kRoot, ReadFile(deployed.root_pem) + ReadFile(deployed.ca_pem));
  fakes_.Add("powershell.exe");
  st = handler_.ImportRootCertificates(ctx_, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(Exists(record + "/" + deployed.root_thumbprint));
  EXPECT_TRUE(Exists(record + "/" + deployed.ca_thumbprint));

  for (const std::string content : {"x", ""}) {
    SCOPED_TRACE(content);
    MakeFile(kRoot, content);
    // Adding the fake again sets its count back to zero, so each round proves for itself that
    // PowerShell was not started.
    fakes_.Add("powershell.exe");
    st = handler_.ImportRootCertificates(ctx_, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "import root certificate: not a certificate");
    EXPECT_EQ(fakes_.CallCount("powershell.exe"), 0u);
  }
  // A folder at the root's name: the cmdlet gets an empty stand-in, which imports nothing, and
  // reports on it; nothing is recorded.
  const auto entries = [&] {
    // A directory iterator can be walked only once, so each count opens a new one.
    const std::filesystem::directory_iterator it(record);
    return std::distance(begin(it), end(it));
  };
  const auto recorded = entries();
  // The file left by the loop has to go first, since a folder cannot be created over it.
  std::filesystem::remove(platform::NativePath(kRoot));
  std::filesystem::create_directories(platform::NativePath(kRoot));
  st = handler_.ImportRootCertificates(ctx_, req, &resp);
  // Both imports ran, so a folder in place of the root file does not stop the call as unreadable
  // content does.
  EXPECT_EQ(fakes_.CallCount("powershell.exe"), 2u);
  EXPECT_EQ(entries(), recorded);
}

TEST_F(CertificateTest, PfxImportPassesPasswordOnlyThroughEnvironmentAndDeletesFileAfter) {
  // The second round has no password, which takes the other branch of the command:
  // ConvertTo-SecureString does not accept an empty string, so an empty SecureString is built
  // instead.
  for (const std::string& password : {kHostile, std::string()}) {
    SCOPED_TRACE(password);
    // Made again in each round, because a successful import deletes it.
    const std::string pfx = MakeFile("C:\\certs\\" + kHostileName + ".pfx");
    fakes_.Add("powershell.exe");
    pb::ImportMachineCertificateRequest req;
    req.set_pfx_file(pfx);
    req.set_password(password);
    pb::ImportMachineCertificateResponse resp;
    const auto st = handler_.ImportMachineCertificate(ctx_, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.status().type(), core::status::STATUS_CODE_OK);
    const auto call = fakes_.Calls("powershell.exe").at(0);
    EXPECT_THAT(
        call.args,
        ElementsAre("-NoProfile", "-NonInteractive", "-Command",
                    kUtf8Output + "Import-PfxCertificate -FilePath $env:HALVORN_PM_ARG_PFX_FILE "
                                  "-Password $(if ($env:HALVORN_PM_ARG_PFX_PASSWORD) { "
                                  "ConvertTo-SecureString -String $env:HALVORN_PM_ARG_PFX_PASSWORD "
                                  "-AsPlainText -Force } else { New-Object "
                                  "System.Security.SecureString }) "
                                  "-CertStoreLocation 'Cert:\\LocalMachine\\My'"));
    EXPECT_THAT(call.Env(kPfxVar).value_or(""), MatchesRegex(kCopyRegex));
    // Env answers an optional, so a variable that was never set would not compare equal to an
    // empty password.
    EXPECT_EQ(call.Env(kPasswordVar), password);  // empty is still handed over
    EXPECT_FALSE(Exists(platform::NativePath(pfx)));
  }
}

TEST_F(CertificateTest, FailedPfxImportKeepsFileAndNeverShowsPassword) {
  const std::string password = "Pa$$w0rd;`x";
  MakeFile(kPfx);
  // The fake repeats the password in its error text, as a tool might, to show that the handler
  // masks it before building the message.
  fakes_.Add("powershell.exe",
             Behaviour().Err("The password Pa$$w0rd;`x is not correct.\n").Exit(1));
  pb::ImportMachineCertificateRequest req;
  req.set_pfx_file(kPfx);
  req.set_password(password);
  pb::ImportMachineCertificateResponse resp;
  const auto st = handler_.ImportMachineCertificate(ctx_, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // The mask has eight asterisks for a password of eleven characters, so it does not give away the
  // length.
  EXPECT_EQ(st.error_message(),
            "import pfx: exit status 1 \u2014 The password ******** is not correct.");
  EXPECT_THAT(st.error_message(), Not(HasSubstr(password)));
  // Deletion follows success only; after a failure the caller still has the file for another
  // attempt.
  EXPECT_TRUE(Exists(platform::NativePath(kPfx)));
}

TEST_F(CertificateTest, RemovesBySerialInOneFourStatementCommand) {
  // The first run succeeds silently; the second prints to standard output, where the earlier
  // failure tests used standard error, and exits with 1.
  fakes_.Add("powershell.exe",
             {Behaviour(), Behaviour().Out("Exception calling \"Open\"").Exit(1)});
  pb::RemoveMachineCertificateRequest req;
  req.set_serial(kHostile);
  pb::RemoveMachineCertificateResponse resp;
  auto st = handler_.RemoveMachineCertificate(ctx_, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.status().type(), core::status::STATUS_CODE_OK);
  const auto call = fakes_.Calls("powershell.exe").at(0);
  // With the error preference set to Stop, a failing Open ends the command at once instead of
  // letting the later statements run on a store that is not open.
  EXPECT_THAT(
      call.args,
      ElementsAre("-NoProfile", "-NonInteractive", "-Command",
                  kUtf8Output + "$ErrorActionPreference = 'Stop'; $store = New-Object "
                                "System.Security.Cryptography.X509Certificates.X509Store('My', "
                                "'LocalMachine'); $store.Open('ReadWrite'); $store.Certificates | "
                                "Where-Object { $_.SerialNumber -eq $env:HALVORN_PM_ARG_SERIAL } | "
                                "ForEach-Object { $store.Remove($_) }; $store.Close()"));
  // The serial arrives unchanged, quotes and all. The command compares against the variable, so
  // the text is treated as data and not run.
  EXPECT_EQ(call.Env(kSerialVar), kHostile);

  st = handler_.RemoveMachineCertificate(ctx_, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(),
            "remove machine certificate: exit status 1 \u2014 Exception calling \"Open\"");
}

TEST_F(CertificateTest, PowerShellOverTheLimitFailsWithExitStatusOne) {
  // Speaks first and then sleeps far beyond the limit, so the output collected before the timeout
  // can be checked too.
  fakes_.Add("powershell.exe", Behaviour().Out("started").Sleep(std::chrono::seconds(30)));
  // Long enough for a loaded machine to start the fake and let it speak; far below its sleep.
  handler::setPowerShellTimeout(std::chrono::seconds(3));
  pb::RemoveMachineCertificateRequest req;
  req.set_serial("0A1B");
  pb::RemoveMachineCertificateResponse resp;
  const auto st = handler_.RemoveMachineCertificate(ctx_, req, &resp);
  // The limit outlives this test, so it is put back; otherwise later tests in the same process
  // would run under three seconds.
  handler::setPowerShellTimeout(std::chrono::seconds(90));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "remove machine certificate: exit status 1 \u2014 started");
  // The whole process group must be gone, not just the shell: the sleep it started may not outlive
  // the call.
  EXPECT_TRUE(WaitProcessGroupGone(fakes_.Calls("powershell.exe").at(0).pid));
}

TEST_F(CertificateTest, MissingPowerShellIsNamed) {
  // Hides the fixture's fakes until the end of the test, so the lookup of powershell.exe fails.
  // Nothing ran, which is why the message below has no output after the dash.
  ScopedEnv path("PATH", "/nonexistent");
  pb::RemoveMachineCertificateRequest req;
  req.set_serial("01");
  pb::RemoveMachineCertificateResponse resp;
  const auto st = handler_.RemoveMachineCertificate(ctx_, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(),
            "remove machine certificate: exec: \"powershell.exe\": executable file not found in "
            "PATH \u2014 ");
}

}  // namespace
}  // namespace halvorn::testing
