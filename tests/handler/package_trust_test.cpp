// Installer packages reach msiexec only when machine policy trusts their signature, and msiexec
// installs the very bytes that were checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "handler_fixture.h"

namespace halvorn::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
namespace pb = ::halvorn::pm::windows::v1;

// The path the requests name. Tests put a different package here, so messages stay the same apart
// from the reason.
constexpr char kMsi[] = "C:\\pkgs\\agent.msi";

// Runs installs against packages with known signatures under a policy chosen by the test. The
// handler reads the policy from ctx_, so SetPolicy must come before the call it should affect.
class PackageTrustTest : public HandlerTest {
 protected:
  // Runs before each test body, so signed_msi starts out under a trusted root. Tests that need
  // other roots extend or replace trust/roots.pem afterwards.
  PackageTrustTest() { TrustTestRoot(prefix_.path()); }

  // The context shares a constant policy object, so a change means putting in a new one; it stays
  // in force until the next SetPolicy.
  void SetPolicy(InstallerPolicy p) {
    ctx_.set_installer_policy(std::make_shared<const InstallerPolicy>(std::move(p)));
  }
  // Stands for the install methods in general: the trust check is the subject, and the reply
  // itself is dropped.
  grpc::Status InstallCisco() {
    pb::InstallCiscoSecureClientRequest req;
    req.set_msi_file(kMsi);
    pb::InstallCiscoSecureClientResponse resp;
    return handler_.InstallCiscoSecureClient(ctx_, req, &resp);
  }
};

// A default policy accepts any publisher whose chain ends in a trusted root. A filled list narrows
// that, comparing names without regard to letter case or outer spaces. Setting the first policy
// field admits unsigned and untrusted packages, but a policy that could not be read refuses even a
// signed package with that field set.
TEST_F(PackageTrustTest, SignatureAndPublisherDecideWhetherMsiexecRuns) {
  const auto& pkgs = TestPackages::Get();
  const std::string refused = "cisco secure client install failed: package not trusted: ";
  const struct {
    const char* name;
    std::string package;
    InstallerPolicy policy;
    std::string refusal;  // empty: installed
  } cases[] = {
      {"unsigned", pkgs.unsigned_msi, {}, refused + "C:\\pkgs\\agent.msi is not signed"},
      {"not an installer package at all", "", {}, refused + "C:\\pkgs\\agent.msi is not signed"},
      {"trusted root", pkgs.signed_msi, {}, ""},
      {"untrusted root", pkgs.untrusted_msi, {}, refused + "C:\\pkgs\\agent.msi: untrusted root"},
      {"tampered after signing",
       pkgs.tampered_msi,
       {},
       refused + "C:\\pkgs\\agent.msi: signature does not verify (digest mismatch)"},
      {"publisher not listed",
       pkgs.signed_msi,
       {false, {"tenable, inc.", "cisco systems, inc."}, std::nullopt},
       refused + "C:\\pkgs\\agent.msi: publisher \"Halvorn Test Publisher\" not allowed"},
      {"publisher listed in another letter case",
       pkgs.signed_msi,
       {false, {"Cisco Systems, Inc.", "  HALVORN test PUBLISHER "}, std::nullopt},
       ""},
      {"unsigned allowed by policy", pkgs.unsigned_msi, {true, {}, std::nullopt}, ""},
      {"untrusted root allowed by policy", pkgs.untrusted_msi, {true, {}, std::nullopt}, ""},
      {"policy value unreadable",
       pkgs.signed_msi,
       {true, {}, "read registry value \"InstallerPublishers\": permission denied"},
       refused + "installer policy cannot be read: read registry value \"InstallerPublishers\": "
                 "permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.Add("msiexec.exe");  // a fresh record per case
    // An empty entry in the table means a plain text file in place of a package; it must be
    // reported as unsigned and not as some other error.
    if (c.package.empty()) {
      MakeFile(kMsi, "not an installer package");
    } else {
      PlacePackage(c.package, kMsi);
    }
    // Set in every round, the default policy included, so that one case's policy does not carry
    // over into the next.
    SetPolicy(c.policy);
    const auto st = InstallCisco();
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(fakes_.CallCount("msiexec.exe"), 1u);
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(st.error_message(), c.refusal);
      // The refusal must come before the installer starts; an error after the run would be too
      // late.
      EXPECT_EQ(fakes_.CallCount("msiexec.exe"), 0u);
    }
  }
}

// Sends one unsigned package through the Nessus, SAM and Cisco installs. The reason must be worded
// alike in all three, with just the prefix telling which install refused.
TEST_F(PackageTrustTest, EveryInstallMethodRefusesAnUnsignedPackage) {
  PlacePackage(TestPackages::Get().unsigned_msi, kMsi);
  fakes_.Add("msiexec.exe");
  pb::InstallNessusAgentRequest nessus;
  nessus.set_msi_file(kMsi);
  pb::InstallNessusAgentResponse nessus_resp;
  pb::InstallSamAgentRequest sam;
  sam.set_msi_file(kMsi);
  sam.set_org_unit("OU");
  pb::InstallSamAgentResponse sam_resp;
  // The calls run while this array is filled, in the order written. Both fakes and package must
  // therefore be in place above.
  const std::pair<grpc::Status, std::string> results[] = {
      {handler_.InstallNessusAgent(ctx_, nessus, &nessus_resp), "nessus install failed"},
      {handler_.InstallSamAgent(ctx_, sam, &sam_resp), "sam install failed"},
      {InstallCisco(), "cisco secure client install failed"},
  };
  for (const auto& [st, prefix] : results) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(st.error_message(), prefix + ": package not trusted: " + kMsi + " is not signed");
  }
  // One count covers the three calls, as they share the same fake.
  EXPECT_EQ(fakes_.CallCount("msiexec.exe"), 0u);
}

// The link leads to a properly signed package, so the link alone can be the cause of the refusal.
// The message is the one for an absent file.
TEST_F(PackageTrustTest, LinkAtThePackageNameCountsAsMissing) {
  PlacePackage(TestPackages::Get().signed_msi, "C:\\pkgs\\real.msi");
  std::filesystem::create_symlink(platform::NativePath("C:\\pkgs\\real.msi"),
                                  platform::NativePath(kMsi));
  fakes_.Add("msiexec.exe");
  const auto st = InstallCisco();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), std::string("msi not found at ") + kMsi);
  EXPECT_EQ(fakes_.CallCount("msiexec.exe"), 0u);
}

// The caller owns its package and may rewrite it the moment the check has passed: msiexec must
// still get the bytes that were checked, from a file the caller cannot write.
TEST_F(PackageTrustTest, MsiexecInstallsTheBytesThatWereChecked) {
  // The package has to pass the check, since the point is what happens to it after that.
  PlacePackage(TestPackages::Get().signed_msi, kMsi);
  // Kept outside the caller's package folder, so the fake's copy survives for comparison; the path
  // msiexec was given goes into a second file with ".path" added.
  const std::string seen = prefix_ / "installed.msi";
  const std::string original = platform::NativePath(kMsi);
  // The script below takes the package path from $2, the argument after /i. It turns C: into
  // drive_c and backslashes into slashes, then looks under HALVORN_PREFIX: C:\a\b.msi becomes
  // drive_c/a/b.msi there.
  TempDir bin;
  // Rewrites the caller's file first, then keeps what it was handed to install.
  WriteFile(bin / "msiexec.exe",
            "#!/bin/sh\nprintf evil > '" + original + "'\n" +
                "p=$(printf '%s' \"$2\" | sed -e 's|^C:|drive_c|' -e 's|\\\\|/|g')\n"
                "cp \"$HALVORN_PREFIX/$p\" '" +
                seen + "'\nprintf '%s' \"$2\" > '" + seen + ".path'\n",
            0755);
  // In front of the old PATH, so this msiexec.exe is found first while the script's sed and cp and
  // the signature checker stay reachable.
  ScopedEnv path("PATH", bin.path() + ":" + std::getenv("PATH"));
  const auto st = InstallCisco();
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Confirms that the rewrite took place. Without it the next comparison would also pass if the
  // installer had simply been given the caller's file.
  EXPECT_EQ(ReadFile(original), "evil");
  // The source package is the reference, because the file at the caller's path no longer holds
  // those bytes.
  EXPECT_EQ(ReadFile(seen), ReadFile(TestPackages::Get().signed_msi));
  EXPECT_THAT(ReadFile(seen + ".path"), MatchesRegex(kPinnedCopyRegex));
  // The private copy is gone once msiexec has ended.
  EXPECT_TRUE(
      std::filesystem::is_empty(platform::NativePath("C:\\ProgramData\\halvorn-pm\\packages")));
}

// Beyond the signer's name: the leaf must be for code signing, a pinned certificate of the chain
// admits it, and a root imported through the helper never does unless pinned.
TEST_F(PackageTrustTest, ChainCertificatesDecideBeyondTheSignerName) {
  // Three chains that differ in what the leaf certificate may be used for: the default usage,
  // server authentication, and no usage stated.
  const auto& chain = TestChain::Get("pkg");
  const auto& server = TestChain::Get("pkg", LeafUsage::kServerAuth);
  const auto& plain = TestChain::Get("pkg", LeafUsage::kNone);
  // Appends to the roots file so that all three chains are trusted. A refusal below then comes
  // from the leaf's usage or the policy, not from an unknown root.
  for (const auto* c : {&chain, &server, &plain}) {
    WriteFile(prefix_ / "trust/roots.pem",
              ReadFile(prefix_ / "trust/roots.pem") + ReadFile(c->root_pem));
  }
  const std::string refused = "cisco secure client install failed: package not trusted: ";
  // The stand-in's verifier (osslsigncode) refuses the usage itself; the helper would too.
  const std::string not_for_code =
      "C:\\pkgs\\agent.msi: signature does not verify (signer certificate is not for code "
      "signing)";
  // The listed publisher is not the test signer, so the name alone would refuse the package. When
  // an install goes ahead under this policy, the thumbprint is what admitted it.
  const auto pinned = [](std::vector<std::string> thumbprints) {
    InstallerPolicy p;
    p.publishers = {"tenable, inc."};
    p.thumbprints = std::move(thumbprints);
    return p;
  };
  // A pin on the leaf, the CA or the root each suffices, and a pin that does not match, "00", does
  // not spoil the next one. A pin overrides the publisher list but not the usage rule: the server
  // leaf stays refused. A leaf without any stated usage is accepted.
  const struct {
    const char* name;
    std::string package;
    InstallerPolicy policy;
    std::string refusal;  // empty: installed
  } cases[] = {
      {"leaf for server authentication only", server.signed_msi, {}, refused + not_for_code},
      {"...even when pinned", server.signed_msi, pinned({server.leaf_thumbprint}),
       refused + not_for_code},
      {"leaf without extended key usage", plain.signed_msi, {}, ""},
      {"leaf pinned, name not listed", chain.signed_msi, pinned({chain.leaf_thumbprint}), ""},
      {"CA pinned", chain.signed_msi, pinned({"00", chain.ca_thumbprint}), ""},
      {"root pinned", chain.signed_msi, pinned({chain.root_thumbprint}), ""},
      {"another chain's CA pinned", chain.signed_msi, pinned({plain.ca_thumbprint}),
       refused + "C:\\pkgs\\agent.msi: publisher \"Halvorn Test Publisher\" not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.Add("msiexec.exe");
    PlacePackage(c.package, kMsi);
    SetPolicy(c.policy);
    const auto st = InstallCisco();
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(fakes_.CallCount("msiexec.exe"), 1u);
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(st.error_message(), c.refusal);
      EXPECT_EQ(fakes_.CallCount("msiexec.exe"), 0u);
    }
  }
}

// The record of imported roots lives where only the helper writes: one in a folder another user
// owns could have had entries struck, so no install goes ahead on it, and no import either.
TEST_F(PackageTrustTest, RecordInAForeignFolderStopsInstallsAndImports) {
  // Created by hand before any import, so that the handler meets a folder it did not make.
  const std::string record = platform::NativePath("C:\\ProgramData\\halvorn-pm\\imported-roots");
  std::filesystem::create_directories(record);
  // Gives the folder to ids other than root's; the checks below rest on this having worked, hence
  // the ASSERT.
  ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
  // This package would install under the fixture's roots, so the failure can be laid to the
  // record's folder.
  PlacePackage(TestPackages::Get().signed_msi, kMsi);
  fakes_.Add("msiexec.exe");
  fakes_.Add("powershell.exe");
  const auto st = InstallCisco();
  // INTERNAL and not PERMISSION_DENIED: the package was not judged, the record needed to judge it
  // was unusable.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(st.error_message(),
              ::testing::StartsWith("cisco secure client install failed: untrusted folder "
                                    "C:\\ProgramData\\halvorn-pm\\imported-roots: "));
  EXPECT_EQ(fakes_.CallCount("msiexec.exe"), 0u);

  // One certificate serves for both request fields. The message names the root certificate, so the
  // call stops there.
  MakeFile("C:\\certs\\root.cer", ReadFile(TestPackages::Get().root_pem));
  pb::ImportRootCertificatesRequest req;
  req.set_root_cert_file("C:\\certs\\root.cer");
  req.set_intermediate_cert_file("C:\\certs\\root.cer");
  pb::ImportRootCertificatesResponse resp;
  const auto imported = handler_.ImportRootCertificates(ctx_, req, &resp);
  EXPECT_EQ(imported.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(imported.error_message(),
              ::testing::StartsWith("import root certificate: untrusted folder "));
  // The folder is checked before PowerShell runs, so no root is imported that the record could not
  // hold.
  EXPECT_EQ(fakes_.CallCount("powershell.exe"), 0u);
}

// A caller's twin of the organisation's root (same name and serial number, the caller's key),
// imported through the helper: the verifier's report cannot tell the two apart, so the package is
// refused rather than credited to the organisation's root.
TEST_F(PackageTrustTest, TwinOfATrustedRootAnchorsNothing) {
  const auto& org = TestChain::Get("org");
  const auto& twin = TestChain::TwinOf("org");
  // Replaces the fixture's roots, so that the organisation's root is the one trusted at the start.
  WriteFile(prefix_ / "trust/roots.pem", ReadFile(org.root_pem));
  fakes_.Add("powershell.exe", RootStorePowerShell());
  MakeFile("C:\\certs\\twin.cer", ReadFile(twin.root_pem));
  pb::ImportRootCertificatesRequest req;
  req.set_root_cert_file("C:\\certs\\twin.cer");
  req.set_intermediate_cert_file("C:\\certs\\twin.cer");
  pb::ImportRootCertificatesResponse resp;
  const auto imported = handler_.ImportRootCertificates(ctx_, req, &resp);
  // If the import had failed, the refusal below could have another cause and would prove nothing
  // about the twin.
  ASSERT_TRUE(imported.ok()) << imported.error_message();

  fakes_.Add("msiexec.exe");
  // Signed under the twin's chain, which shares its root's name and serial number with the trusted
  // one.
  PlacePackage(twin.signed_msi, kMsi);
  const auto st = InstallCisco();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  // The message must say that the chain is ambiguous; "untrusted root" would mean that the two had
  // been told apart.
  EXPECT_EQ(st.error_message(),
            "cisco secure client install failed: package not trusted: C:\\pkgs\\agent.msi: "
            "signature does not verify (ambiguous certificate chain)");
  EXPECT_EQ(fakes_.CallCount("msiexec.exe"), 0u);
}

}  // namespace
}  // namespace halvorn::testing
