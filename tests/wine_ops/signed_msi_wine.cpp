// Signed installer packages through halvorn-pm.exe under Wine: WinVerifyTrust and the
// Authenticode chain policy against the prefix's machine roots, and Wine's real msiexec.exe
// installing what was accepted. The packages and certificates are made at test time
// (support/signed_msi.h); root_store.exe of the Windows build trusts the test root in the prefix.
//
// Not here: a package altered after signing. Wine never checks an MSI's digest (a tampered
// signed package verifies), so only Windows can show that refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "ops_wine.h"
#include "support/signed_msi.h"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kPolicyKey[] = "HKLM\\SOFTWARE\\Policies\\halvorn";
constexpr char kPrefix[] = "cisco secure client install failed: ";

// Where the test package (32-bit, ProgramFilesFolder) puts its one file.
std::string Marker() {
  return DriveC() + "/Program Files (x86)/HalvornSignedTest/payload.txt";
}

// The root store of the prefix's machine, changed by root_store.exe; "ok" on success.
std::string RootStore(const std::string& action,
                      const std::string& pem = TestPackages::Get().root_pem) {
  std::string out;
  RunWine(WinBuildDir() + "/root_store.exe", {action, WinPath(pem)}, &out);
  return out;
}

// InstallerPublishers as `names` (REG_MULTI_SZ), or removed when nullopt.
void SetPublishers(const std::optional<std::vector<std::string>>& names) {
  if (!names) {
    RunWine("reg", {"delete", kPolicyKey, "/v", "InstallerPublishers", "/f"});
    return;
  }
  std::string data;
  for (const auto& n : *names) data += (data.empty() ? "" : "\\0") + n;
  RunWine("reg",
          {"add", kPolicyKey, "/v", "InstallerPublishers", "/t", "REG_MULTI_SZ", "/d", data, "/f"});
}

// Uninstalls the test package when an earlier case installed it.
void Uninstall() {
  if (!Exists(Marker())) return;
  RunWine("msiexec", {"/x", WinPath(TestPackages::Get().signed_msi), "/qn"});
  fs::remove_all(fs::path(Marker()).parent_path());
}

enum class Package { kUnsigned, kSigned, kUntrusted };

struct Case {
  const char* name;
  Package package;
  std::optional<std::vector<std::string>> publishers;
  // Empty: installed. Else a pattern of the whole refusal after "…: package not trusted: PATH".
  std::string refusal;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::string PathOf(Package p) {
  const auto& pk = TestPackages::Get();
  switch (p) {
    case Package::kUnsigned:
      return pk.unsigned_msi;
    case Package::kSigned:
      return pk.signed_msi;
    case Package::kUntrusted:
      return pk.untrusted_msi;
  }
  return {};
}

class WineSignedMsi : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    // The signature requirement on, whatever an earlier suite left behind.
    SetAllowUnsignedInstallers(false);
    SetPublishers(std::nullopt);
    Uninstall();
    root_added_ = RootStore("add");
  }
  static void TearDownTestSuite() {
    if (root_added_.starts_with("ok")) {
      EXPECT_TRUE(RootStore("remove").starts_with("ok"));
    }
    SetPublishers(std::nullopt);
    Uninstall();
  }
  void SetUp() override {
    ASSERT_TRUE(root_added_.starts_with("ok")) << root_added_;
    Uninstall();
    ASSERT_FALSE(Exists(Marker()));
  }

  static inline std::string root_added_;
};

TEST_P(WineSignedMsi, PolicyDecidesAndMsiexecInstallsWhatWasAccepted) {
  const Case& c = GetParam();
  SetPublishers(c.publishers);
  // Policy is cached in the helper: a helper of its own sees this case's values.
  WineHelper helper({});
  ASSERT_EQ(helper.error(), "");
  const std::string path = WinPath(PathOf(c.package));
  pb::InstallCiscoSecureClientRequest req;
  req.set_msi_file(path);
  pb::InstallCiscoSecureClientResponse resp;
  const auto st = helper.NewStub()->InstallCiscoSecureClient(Ctx(300).get(), req, &resp);
  if (c.refusal.empty()) {
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(Exists(Marker()));
    return;
  }
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << st.error_message();
  const std::string head = std::string(kPrefix) + "package not trusted: " + path;
  const std::string& msg = st.error_message();
  ASSERT_EQ(msg.substr(0, head.size()), head);
  EXPECT_TRUE(std::regex_match(msg.substr(head.size()), std::regex(c.refusal))) << msg;
  EXPECT_FALSE(Exists(Marker()));
}

// The chain policy reports the untrusted root (Wine's WinVerifyTrust passes a SHA-256 leaf
// without it); either verdict names CERT_E_UNTRUSTEDROOT.
INSTANTIATE_TEST_SUITE_P(
    Policy, WineSignedMsi,
    ::testing::Values(Case{"Unsigned", Package::kUnsigned, std::nullopt, " is not signed"},
                      Case{"TrustedRoot", Package::kSigned, std::nullopt, ""},
                      Case{"UntrustedRoot", Package::kUntrusted, std::nullopt,
                           R"(: untrusted root \((chain policy )?0x800b0109\))"},
                      Case{"PublisherNotListed", Package::kSigned,
                           std::vector<std::string>{"Other Vendor", "Halvorn Test"},
                           R"(: publisher "Halvorn Test Publisher" not allowed)"},
                      Case{"PublisherListedInOtherCase", Package::kSigned,
                           std::vector<std::string>{"Other Vendor", " hALVORN test PUBLISHER "},
                           ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A root imported through the helper's own import path is recorded there, and the real
// WinVerifyTrust chain that ends in it is refused once the machine trusts it (root_store.exe does
// what the real cmdlet would; the PowerShell here is a recording fake), even with the signer's
// name listed.
TEST(WineImportedRoot, PackageUnderARootImportedThroughTheHelperIsRefused) {
  const auto& attacker = TestChain::Get("wine-imported");
  const std::string record =
      DriveC() + "/ProgramData/halvorn-pm/imported-roots/" + attacker.root_thumbprint;
  SetAllowUnsignedInstallers(false);
  SetPublishers(std::vector<std::string>{"Halvorn Test Publisher"});
  Uninstall();
  WineFakes fakes({"powershell.exe"});
  WineHelper helper({{"WINEDLLOVERRIDES", fakes.DllOverrides()}});
  ASSERT_EQ(helper.error(), "");
  auto stub = helper.NewStub();

  pb::ImportRootCertificatesRequest roots;
  roots.set_root_cert_file(WinPath(attacker.root_pem));
  roots.set_intermediate_cert_file(WinPath(attacker.ca_pem));
  pb::ImportRootCertificatesResponse roots_resp;
  auto st = stub->ImportRootCertificates(Ctx().get(), roots, &roots_resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(Exists(record));
  const std::string added = RootStore("add", attacker.root_pem);
  ASSERT_TRUE(added.starts_with("ok")) << added;

  const std::string path = WinPath(attacker.signed_msi);
  pb::InstallCiscoSecureClientRequest req;
  req.set_msi_file(path);
  pb::InstallCiscoSecureClientResponse resp;
  st = stub->InstallCiscoSecureClient(Ctx(300).get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << st.error_message();
  EXPECT_EQ(st.error_message(), std::string(kPrefix) + "package not trusted: " + path + ": root " +
                                    attacker.root_thumbprint +
                                    " was imported through this service");
  EXPECT_FALSE(Exists(Marker()));

  EXPECT_TRUE(RootStore("remove", attacker.root_pem).starts_with("ok"));
  fs::remove_all(fs::path(record).parent_path());
  SetPublishers(std::nullopt);
  Uninstall();
}

}  // namespace
}  // namespace halvorn::testing
