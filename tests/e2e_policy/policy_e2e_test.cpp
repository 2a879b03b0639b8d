// The real binary with a machine policy in its prefix: a disabled plugin's method is refused
// before its installer could run, over both endpoints, and the call log keeps the key secret.
#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "support/helper_process.h"
#include "support/signed_msi.h"
#include "support/temp_dir.h"

namespace halvorn::testing {
namespace {

namespace pb = ::halvorn::pm::windows::v1;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A distinctive value, so that finding it in the log can only mean the key itself was written
// there.
constexpr char kSecretKey[] = "E2E-Nessus-Key-5c1d";

// A prefix with the installer package in place and a recording msiexec.exe first on PATH.
struct Machine {
  TempDir prefix;
  TempDir bin;
  // Initialised from `bin`, so it has to stay declared after it.
  std::string record = bin / "msiexec.record";

  // An empty argument writes no file, which leaves the registry value absent rather than empty.
  // Otherwise the text is stored as given: the type on the first line, then one entry per line.
  explicit Machine(const std::string& policy, const std::string& publishers = "") {
    if (!policy.empty()) {
      WriteFile(prefix / "registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/halvorn/DisabledPlugins",
                policy);
    }
    if (!publishers.empty()) {
      WriteFile(
          prefix / "registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/halvorn/InstallerPublishers",
          publishers);
    }
    // With a signed package and a trusted root in place, the install can succeed, so a refusal in
    // a test comes from the policy or publisher list under test.
    WriteFile(prefix / "drive_c/pkg/nessus.msi", ReadFile(TestPackages::Get().signed_msi));
    TrustTestRoot(prefix.path());
    // Appends one line per argument; the quoted "$@" keeps an argument with spaces on one line.
    // The redirection creates the record even when there are no arguments, so a missing record
    // means the fake did not run.
    WriteFile(
        bin / "msiexec.exe",
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + record + "'\nexit 0\n",
        0755);
  }

  // The fakes' folder comes first on PATH, so they are found before tools of the same name. The
  // paths belong to this Machine, which must outlive the helper; the tests declare it first for
  // that reason.
  HelperProcess::Options Options() const {
    HelperProcess::Options o;
    o.prefix = prefix.path();
    o.args = {"-log-level", "debug"};
    const char* path = std::getenv("PATH");
    o.env["PATH"] = bin.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    return o;
  }
};

// Sets no wait_for_ready, so callers wait for the listening line in the log first. The group is
// sent to be found readable in the log, in contrast to the masked key.
grpc::Status InstallNessus(pb::WindowsPrivilegedHelperService::Stub& stub) {
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  pb::InstallNessusAgentRequest req;
  req.set_msi_file("C:\\pkg\\nessus.msi");
  req.set_groups("workstations");
  req.set_key(kSecretKey);
  pb::InstallNessusAgentResponse resp;
  return stub.InstallNessusAgent(&cc, req, &resp);
}

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t i = text.find(needle); i != std::string::npos; i = text.find(needle, i + 1)) ++n;
  return n;
}

TEST(PolicyE2E, DisabledPluginIsRefusedAndTheInstallerNeverRuns) {
  // The entry has a leading space and capitals while the refusal names "nessus", so matching must
  // ignore both.
  Machine m("REG_MULTI_SZ\n NESSUS\n");
  // The fake records when run: the check below cannot pass because of a broken fake.
  ASSERT_EQ(std::system((m.bin / "msiexec.exe probe").c_str()), 0);
  ASSERT_EQ(ReadFile(m.record), "probe\n");
  // Clears the probe's line, since the later check is that no record exists at all.
  ASSERT_EQ(std::remove(m.record.c_str()), 0);

  HelperProcess helper(m.Options());
  ASSERT_TRUE(helper.WaitForLog("halvorn-pm listening")) << helper.Stderr();
  // The elements of an initializer list are const and a unique_ptr cannot be copied, so the loop
  // has to bind by reference.
  for (const auto& stub : {helper.TcpStub(), helper.PipeStub()}) {
    const grpc::Status st = InstallNessus(*stub);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << st.error_message();
    // The three escaped bytes are an em dash in UTF-8. The space after them ends the last hex
    // escape, which would otherwise take in any hex digits that followed.
    EXPECT_EQ(st.error_message(),
              "MANAGED_BY_ORGANIZATION: NOT_ALLOWED \xE2\x80\x94 plugin \"nessus\" is disabled by "
              "your organization's managed configuration");
  }
  // Another plugin's method still reaches its implementation.
  {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    pb::StatusWireguardRequest req;
    pb::StatusWireguardResponse resp;
    const grpc::Status other = helper.TcpStub()->StatusWireguard(&cc, req, &resp);
    EXPECT_NE(other.error_code(), grpc::StatusCode::PERMISSION_DENIED) << other.error_message();
  }
  EXPECT_FALSE(Exists(m.record)) << ReadFile(m.record);

  // This call was made after both refusals, so its line is awaited before the log is read and
  // counted.
  ASSERT_TRUE(helper.WaitForLog("StatusWireguard duration="));
  const std::string log = helper.Stderr();
  // Two means one refusal per endpoint. The request text stands inside a quoted log field, so its
  // own quotes carry a backslash in the patterns below.
  EXPECT_EQ(Count(log, "msg=\"rpc blocked by managed config\""), 2u) << log;
  EXPECT_EQ(Count(log, "key: \\\"********\\\""), 2u) << log;
  EXPECT_THAT(log, HasSubstr("groups: \\\"workstations\\\""));
  EXPECT_THAT(log, Not(HasSubstr(kSecretKey)));
}

// The counterpart of the refusal test: with no policy file the same request must reach
// msiexec.exe. The recorded path lies under C:\ProgramData\halvorn-pm\packages, so the installer
// is handed another path than the C:\pkg\nessus.msi of the request.
TEST(PolicyE2E, WithoutPolicyTheCallReachesTheMethod) {
  Machine m("");
  HelperProcess helper(m.Options());
  ASSERT_TRUE(helper.WaitForLog("halvorn-pm listening")) << helper.Stderr();
  const grpc::Status st = InstallNessus(*helper.TcpStub());
  EXPECT_TRUE(st.ok()) << st.error_code() << ": " << st.error_message();
  // The same fake that stays silent under the policy records the install here.
  EXPECT_THAT(ReadFile(m.record), StartsWith("/i\nC:\\ProgramData\\halvorn-pm\\packages\\"));
  EXPECT_THAT(helper.Stderr(), Not(HasSubstr("rpc blocked by managed config")));
  EXPECT_THAT(helper.Stderr(), Not(HasSubstr(kSecretKey)));
}

// The publisher list travels from the registry through the policy step to the method.
TEST(PolicyE2E, PublisherListFromTheRegistryDecidesTheInstall) {
  const struct {
    std::string publishers;
    bool installs;
  } cases[] = {{"REG_MULTI_SZ\nTenable, Inc.\n", false},
               {"REG_MULTI_SZ\nTenable, Inc.\n halvorn TEST publisher\n", true}};
  // The first list lacks the package's publisher, "Halvorn Test Publisher"; the second adds it
  // with other capitals and a leading space, which must still match. "Tenable, Inc." stays one
  // entry despite its comma, as entries end at the newline. A new Machine per case keeps one
  // record from reaching the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.publishers);
    Machine m("", c.publishers);
    HelperProcess helper(m.Options());
    ASSERT_TRUE(helper.WaitForLog("halvorn-pm listening")) << helper.Stderr();
    const grpc::Status st = InstallNessus(*helper.TcpStub());
    if (c.installs) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_TRUE(Exists(m.record));
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
      // A disabled plugin gives the same status code, so the message is what shows that the
      // publisher was the reason.
      EXPECT_EQ(st.error_message(),
                "nessus install failed: package not trusted: C:\\pkg\\nessus.msi: publisher "
                "\"Halvorn Test Publisher\" not allowed");
      EXPECT_FALSE(Exists(m.record));
    }
  }
}

// The two plugins an organisation may add: named in policy, their methods are refused like any
// other plugin's and their tools never run; without them (above) the methods run as before.
TEST(PolicyE2E, CertificatesAndNetworkPluginsRefuseTheirMethods) {
  // Capitals and spaces on either side must not matter here either: the refusals name
  // "certificates" and "network".
  Machine m("REG_MULTI_SZ\nCertificates\n network \n");
  for (const char* tool : {"powershell.exe", "netsh", "net", "sc"}) {
    // Each fake adds its name to the record msiexec.exe also uses, so one check for that file
    // covers five tools.
    WriteFile(m.bin / tool, std::string("#!/bin/sh\necho ") + tool + " >> '" + m.record + "'\n",
              0755);
  }
  WriteFile(m.prefix / "drive_c/pkg/root.cer", ReadFile(TestPackages::Get().root_pem));
  WriteFile(m.prefix / "drive_c/pkg/lan.xml", "<LANProfile/>");
  HelperProcess helper(m.Options());
  ASSERT_TRUE(helper.WaitForLog("halvorn-pm listening")) << helper.Stderr();
  auto stub = helper.TcpStub();
  // A ClientContext can be neither copied nor moved, so it is handed out by pointer. Each call
  // gets its own, and the temporary lives until the whole array is initialised, well past its
  // blocking call.
  const auto ctx = [] {
    auto cc = std::make_unique<grpc::ClientContext>();
    cc->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return cc;
  };
  const auto refusal = [](const std::string& plugin) {
    return "MANAGED_BY_ORGANIZATION: NOT_ALLOWED \xE2\x80\x94 plugin \"" + plugin +
           "\" is disabled by your organization's managed configuration";
  };
  pb::ImportRootCertificatesRequest roots;
  roots.set_root_cert_file("C:\\pkg\\root.cer");
  roots.set_intermediate_cert_file("C:\\pkg\\root.cer");
  pb::ImportRootCertificatesResponse roots_resp;
  pb::ImportMachineCertificateRequest pfx;
  pfx.set_pfx_file("C:\\pkg\\root.cer");
  pb::ImportMachineCertificateResponse pfx_resp;
  pb::RemoveMachineCertificateRequest remove;
  remove.set_serial("01");
  pb::RemoveMachineCertificateResponse remove_resp;
  pb::InstallLanProfileRequest lan;
  lan.set_profile_file("C:\\pkg\\lan.xml");
  pb::InstallLanProfileResponse lan_resp;
  pb::RemoveLanProfilesRequest lan_remove;
  pb::RemoveLanProfilesResponse lan_remove_resp;
  pb::EnsureWiredAutoConfigServiceRequest wired;
  pb::EnsureWiredAutoConfigServiceResponse wired_resp;
  const std::pair<grpc::Status, std::string> results[] = {
      {stub->ImportRootCertificates(ctx().get(), roots, &roots_resp), "certificates"},
      {stub->ImportMachineCertificate(ctx().get(), pfx, &pfx_resp), "certificates"},
      {stub->RemoveMachineCertificate(ctx().get(), remove, &remove_resp), "certificates"},
      {stub->InstallLanProfile(ctx().get(), lan, &lan_resp), "network"},
      {stub->RemoveLanProfiles(ctx().get(), lan_remove, &lan_remove_resp), "network"},
      {stub->EnsureWiredAutoConfigService(ctx().get(), wired, &wired_resp), "network"},
  };
  for (const auto& [st, plugin] : results) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << st.error_message();
    EXPECT_EQ(st.error_message(), refusal(plugin));
  }
  // Has to come before the install below, which is allowed and makes msiexec.exe write this same
  // record.
  EXPECT_FALSE(Exists(m.record)) << ReadFile(m.record);
  // The installer methods are no business of these two.
  EXPECT_TRUE(InstallNessus(*stub).ok());
}

}  // namespace
}  // namespace halvorn::testing
