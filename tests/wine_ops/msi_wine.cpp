// The three installer methods through Wine's real msiexec.exe, with tiny packages built here by
// wixl: each writes its properties into the registry and installs one file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "ops_wine.h"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kTestKey[] = "HKLM\\Software\\HalvornOpsTest";

// A 64-bit package "HalvornOps<name>" installing marker.txt into Program Files\HalvornOps<name>
// and the values of `properties` under HKLM\Software\HalvornOpsTest\<name>.
std::string BuildMsi(const TempDir& dir, const std::string& name,
                     const std::vector<std::string>& properties, std::string* error) {
  // Fixed codes for each package.
  const std::map<std::string, std::pair<std::string, std::string>> codes = {
      {"Nessus", {"6B0C5E1A-3D2F-4A51-9E7B-1C2D3E4F5A61", "0D8B2C43-7E1A-4F6B-9A3C-2B1D4E5F6A71"}},
      {"Sam", {"6B0C5E1A-3D2F-4A51-9E7B-1C2D3E4F5A62", "0D8B2C43-7E1A-4F6B-9A3C-2B1D4E5F6A72"}},
      {"Cisco", {"6B0C5E1A-3D2F-4A51-9E7B-1C2D3E4F5A63", "0D8B2C43-7E1A-4F6B-9A3C-2B1D4E5F6A73"}},
  };
  const auto& [upgrade, component] = codes.at(name);
  WriteFile(dir / "marker.txt", "installed by " + name + "\n");
  std::string values;
  for (const auto& p : properties) {
    values += "<RegistryValue Root=\"HKLM\" Key=\"Software\\HalvornOpsTest\\" + name +
              "\" Name=\"" + p + "\" Type=\"string\" Value=\"[" + p + "]\"/>";
  }
  const std::string wxs =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">"
      "<Product Id=\"*\" Name=\"HalvornOps" +
      name +
      "\" Language=\"1033\" Version=\"1.0.0\" "
      "Manufacturer=\"Halvorn Tests\" UpgradeCode=\"" +
      upgrade +
      "\">"
      "<Package InstallerVersion=\"200\" Compressed=\"yes\" InstallScope=\"perMachine\"/>"
      "<Media Id=\"1\" Cabinet=\"p.cab\" EmbedCab=\"yes\"/>"
      "<Directory Id=\"TARGETDIR\" Name=\"SourceDir\"><Directory Id=\"ProgramFiles64Folder\">"
      "<Directory Id=\"INSTALLDIR\" Name=\"HalvornOps" +
      name +
      "\">"
      "<Component Id=\"Main\" Guid=\"" +
      component +
      "\" Win64=\"yes\">"
      "<File Id=\"Marker\" Name=\"marker.txt\" Source=\"marker.txt\" KeyPath=\"yes\"/>" +
      values +
      "</Component></Directory></Directory></Directory>"
      "<Feature Id=\"All\" Level=\"1\"><ComponentRef Id=\"Main\"/></Feature>"
      "</Product></Wix>";
  WriteFile(dir / (name + ".wxs"), wxs);
  const std::string msi = dir / (name + ".msi");
  const std::string cmd =
      "cd '" + dir.path() + "' && wixl -a x64 -o '" + msi + "' '" + name + ".wxs' >wixl.log 2>&1";
  if (std::system(cmd.c_str()) != 0) *error = "wixl: " + ReadFile(dir / "wixl.log");
  return msi;
}

// The values under HKLM\Software\HalvornOpsTest\<name>, as `reg query` lists them.
std::map<std::string, std::string> Installed(const std::string& name) {
  std::string out;
  RunWine("reg", {"query", std::string(kTestKey) + "\\" + name}, &out);
  std::map<std::string, std::string> values;
  const std::regex line(R"(^    (\S+)    REG_SZ    (.*?)\r?$)");
  std::smatch m;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (std::regex_match(l, m, line)) values[m[1]] = m[2];
  }
  return values;
}

// The newest verbose log of `method` in the helper's log folder; empty when there is none.
std::string NewestLog(const std::string& method) {
  const std::string prefix = "msiexec-" + method + "-";
  std::string newest;
  for (const auto& e : fs::directory_iterator(DriveC() + "/ProgramData/halvorn-pm/logs")) {
    const auto name = e.path().filename().string();
    if (name.starts_with(prefix) && name > fs::path(newest).filename().string()) {
      newest = e.path().string();
    }
  }
  return newest;
}

class WineMsi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RunWine("reg", {"delete", kTestKey, "/f"});
    SetAllowUnsignedInstallers(true);
    // No fakes in front: msiexec.exe is Wine's own.
    helper_ = std::make_unique<WineHelper>(std::map<std::string, std::string>{});
  }
  static void TearDownTestSuite() {
    helper_.reset();
    SetAllowUnsignedInstallers(false);
    RunWine("reg", {"delete", kTestKey, "/f"});
    for (const char* n : {"Nessus", "Sam", "Cisco"}) {
      fs::remove_all(DriveC() + "/Program Files/HalvornOps" + std::string(n));
    }
  }
  void SetUp() override {
    ASSERT_EQ(helper_->error(), "");
    stub_ = helper_->NewStub();
  }
  static bool Marker(const std::string& name) {
    return Exists(DriveC() + "/Program Files/HalvornOps" + name + "/marker.txt");
  }

  static inline std::unique_ptr<WineHelper> helper_;
  std::unique_ptr<Stub> stub_;
  TempDir dir_;
};

TEST_F(WineMsi, NessusPropertiesWithSpacesAndQuotesStayOneValueEach) {
  std::string error;
  const auto msi =
      BuildMsi(dir_, "Nessus",
               {"NESSUS_GROUPS", "NESSUS_SERVER", "NESSUS_KEY", "NESSUS_OFFLINE_INSTALL"}, &error);
  ASSERT_EQ(error, "");
  pb::InstallNessusAgentRequest req;
  req.set_msi_file(WinPath(msi));
  // Parsed as msiexec's own text, an unquoted value would end at the space and let the rest add
  // a TRANSFORMS property (with a transform that does not exist, failing the install).
  req.set_groups("a\" TRANSFORMS=\"x.mst");
  req.set_server("cloud example:443");
  req.set_key("k3y-s3cret\\");
  pb::InstallNessusAgentResponse resp;
  const auto st = stub_->InstallNessusAgent(Ctx(300).get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(Marker("Nessus"));
  const auto values = Installed("Nessus");
  // Wine's msiexec drops the doubled quotes that Windows keeps as one quote each; the value is
  // still the one whole text.
  EXPECT_TRUE(values.at("NESSUS_GROUPS") == "a\" TRANSFORMS=\"x.mst" ||
              values.at("NESSUS_GROUPS") == "a TRANSFORMS=x.mst")
      << values.at("NESSUS_GROUPS");
  EXPECT_EQ(values.at("NESSUS_SERVER"), "cloud example:443");
  EXPECT_EQ(values.at("NESSUS_KEY"), "k3y-s3cret\\");
  // Wine's msiexec writes the key into its verbose log; the helper masks it once msiexec ends.
  const auto log_path = NewestLog("InstallNessusAgent");
  ASSERT_NE(log_path, "");
  const auto log = ReadFile(log_path);
  EXPECT_EQ(log.find("k3y-s3cret"), std::string::npos) << log;
  EXPECT_NE(log.find("********"), std::string::npos) << log;
  EXPECT_EQ(values.at("NESSUS_OFFLINE_INSTALL"), "yes");
}

TEST_F(WineMsi, SamAgentAndCiscoClientInstall) {
  std::string error;
  const auto sam_msi = BuildMsi(dir_, "Sam", {"NAME_SCAN_ENGINE"}, &error);
  const auto cisco_msi = BuildMsi(dir_, "Cisco", {}, &error);
  ASSERT_EQ(error, "");
  pb::InstallSamAgentRequest sam;
  sam.set_msi_file(WinPath(sam_msi));
  sam.set_org_unit("OU=Staff Laptops, DC=corp");
  pb::InstallSamAgentResponse sam_resp;
  auto st = stub_->InstallSamAgent(Ctx(300).get(), sam, &sam_resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(Marker("Sam"));
  EXPECT_EQ(Installed("Sam")["NAME_SCAN_ENGINE"], "OU=Staff Laptops, DC=corp");

  pb::InstallCiscoSecureClientRequest cisco;
  cisco.set_msi_file(WinPath(cisco_msi));
  pb::InstallCiscoSecureClientResponse cisco_resp;
  st = stub_->InstallCiscoSecureClient(Ctx(300).get(), cisco, &cisco_resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(Marker("Cisco"));
}

TEST_F(WineMsi, MissingAndBrokenPackages) {
  pb::InstallCiscoSecureClientRequest missing;
  missing.set_msi_file(WinPath(dir_ / "absent.msi"));
  pb::InstallCiscoSecureClientResponse resp;
  auto st = stub_->InstallCiscoSecureClient(Ctx().get(), missing, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "msi not found at " + WinPath(dir_ / "absent.msi"));

  WriteFile(dir_ / "broken.msi", std::string(4096, '\x5a'));
  pb::InstallNessusAgentRequest broken;
  broken.set_msi_file(WinPath(dir_ / "broken.msi"));
  pb::InstallNessusAgentResponse nessus_resp;
  st = stub_->InstallNessusAgent(Ctx(300).get(), broken, &nessus_resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // Wine answers 1627 (ERROR_FUNCTION_FAILED) where Windows says 1620; msiexec prints nothing.
  EXPECT_TRUE(std::regex_match(
      st.error_message(), std::regex("nessus install failed: msiexec\\.exe exit 16[0-9][0-9]: ")))
      << st.error_message();
}

}  // namespace
}  // namespace halvorn::testing
