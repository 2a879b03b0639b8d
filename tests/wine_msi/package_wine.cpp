// halvorn-pm.msi of the Windows build through Wine's own msiexec: what an install registers and
// starts, what an uninstall leaves, and a major upgrade from an older build of the package.
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "halvorn/pm/windows/v1/windows.grpc.pb.h"
#include "support/temp_dir.h"
#include "wine_machine.h"
#include "wine_process.h"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;
namespace pb = ::halvorn::pm::windows::v1;
using std::chrono::seconds;

constexpr char kServiceKey[] = "HKLM\\System\\CurrentControlSet\\Services\\halvorn-pm";
constexpr char kApplicationLogKey[] =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
constexpr char kSourceKey[] =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\halvorn-pm";
constexpr char kAuditLogKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Halvorn";
constexpr char kAuditSourceKey[] =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Halvorn\\halvorn-pm-audit";
constexpr char kLocalDumpsKey[] =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\halvorn-pm.exe";
constexpr char kPolicyKey[] = "HKLM\\SOFTWARE\\Policies\\halvorn";
constexpr char kPolicyValue[] = "FeatureFlags";
constexpr char kUninstallKey[] = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr char kProductName[] = "Halvorn Privileged Manager";
constexpr char kAddress[] = "127.0.0.1:50052";
constexpr char kProgram[] = "C:\\Program Files\\Halvorn\\halvorn-pm.exe";

std::string InstallDir() {
  return DriveC() + "/Program Files/Halvorn";
}

// Installed products of this package (Programs and Features): product code -> version.
std::map<std::string, std::string> Products() {
  std::map<std::string, std::string> products;
  for (const auto& [key, values] : RegTree(kUninstallKey)) {
    const auto name = values.find("DisplayName");
    if (name == values.end() || name->second != std::string("REG_SZ ") + kProductName) continue;
    const auto version = values.find("DisplayVersion");
    products[key.substr(key.rfind('\\') + 1)] =
        version == values.end() ? "" : version->second.substr(sizeof("REG_SZ ") - 1);
  }
  return products;
}

// grpc.health.v1.Health/Check for the whole server over TCP, encoded by hand (an empty request;
// the answer's field 1 is the status, 1 SERVING). -1 when the call failed.
int HealthStatus(int wait_seconds) {
  auto channel = grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials());
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1), response;
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + seconds(wait_seconds));
  cc.set_wait_for_ready(wait_seconds > 5);
  grpc::GenericStub stub(channel);
  std::promise<grpc::Status> done;
  stub.UnaryCall(&cc, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &response,
                 [&](grpc::Status st) { done.set_value(st); });
  if (!done.get_future().get().ok()) return -1;
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (response.Dump(&slices).ok()) {
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return bytes.size() == 2 && bytes[0] == '\x08' ? bytes[1] : 0;
}

class WinePackage : public ::testing::Test {
 protected:
  // Wine ends its service manager and services once no ordinary Wine process is left, so one is
  // kept running for the whole suite, in a fresh session of the prefix with one service manager
  // (the prefix's creation leaves two behind).
  static void SetUpTestSuite() {
    const std::string restart =
        "WINEPREFIX='" + WinBuildDir() +
        "/wineprefix' sh -c 'wineserver -k; wineserver -w; wineserver -p; wine cmd /c exit 0' "
        "</dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(restart.c_str()), 0);
    keeper_ = std::make_unique<WineProcess>(
        WinBuildDir() + "/fake_tool.exe", std::vector<std::string>{},
        std::map<std::string, std::string>{{"HALVORN_FAKE_SLEEP", "900000"}});
  }
  static void TearDownTestSuite() { keeper_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(Exists(package_)) << package_ << " missing: scripts/build-msi makes it";
    ASSERT_TRUE(Products().empty()) << "the package is installed already";
    ASSERT_TRUE(ServiceQuery().empty()) << "a service halvorn-pm exists already";
    ASSERT_FALSE(fs::exists(InstallDir())) << InstallDir() << " exists already";
  }
  void TearDown() override {
    for (const auto& [code, version] : Products()) Msiexec("/x", code);
    // What a failed test left, so that the next one starts clean.
    if (!ServiceQuery().empty()) {
      RunWine("sc", {"stop", "halvorn-pm"});
      WaitForServiceState("1", seconds(30), true);
      RunWine("sc", {"delete", "halvorn-pm"});
      WaitForProgramGone(kProgram, seconds(30));
    }
    RunWine("reg", {"delete", kSourceKey, "/f"});
    RunWine("reg", {"delete", kPolicyKey, "/v", kPolicyValue, "/f"});
    // Wine's msiexec also deletes the parent keys the uninstall left empty, and in a fresh prefix
    // the Application log has no other source (on Windows it never runs empty): put it back for
    // the tests that follow in the same prefix.
    RunWine("reg", {"add", kApplicationLogKey, "/f"});
    fs::remove_all(InstallDir());
  }

  // `wine msiexec OP PACKAGE /qn` with a verbose log; its exit status (Linux keeps only the low
  // byte of Windows' exit code: 1603 arrives as 67). The log's end goes to `log`.
  int Msiexec(const std::string& op, const std::string& package, std::string* log = nullptr) {
    const std::string target = package.front() == '{' ? package : WinPath(package);
    const int status =
        RunWine("msiexec", {op, target, "/qn", "/l*v", WinPath(dir_ / "msiexec.log")});
    if (log != nullptr) {
      const std::string text = ReadFile(dir_ / "msiexec.log");
      *log = text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    }
    return status;
  }

  // The package built again from the same Windows build as `version`.
  std::string BuildPackage(const std::string& version, const std::string& name) {
    const std::string out = dir_ / name;
    const std::string cmd = std::string("'") + HALVORN_SOURCE_DIR + "/scripts/build-msi' '" +
                            WinBuildDir() + "' --version " + version + " --output '" + out +
                            "' >'" + out + ".log' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(out + ".log");
    return out;
  }

  // Wine's msiexec asks a running service to stop but does not wait for it, and then deletes or
  // replaces the program file, which fails while the process still runs. Windows Installer waits
  // (up to 30 s): the test does that waiting before a step that replaces or removes the files.
  static void StopAsWindowsInstallerWaits() {
    RunWine("sc", {"stop", "halvorn-pm"});
    EXPECT_TRUE(WaitForServiceState("1", seconds(30)));
    EXPECT_TRUE(WaitForProgramGone(kProgram, seconds(30)));
  }

  // The installed service runs and its server answers on the product's TCP address.
  static void ExpectServing() {
    EXPECT_TRUE(WaitForServiceState("4", seconds(30))) << ServiceQuery()["STATE"];
    EXPECT_EQ(HealthStatus(60), 1);
  }

  // Service and source key gone, the service's process ended, nothing answering any more.
  static void ExpectServiceAndSourceGone() {
    // Wine's msiexec returns while the service may still be stopping.
    EXPECT_TRUE(WaitForServiceGone(seconds(30))) << ServiceQuery()["STATE"];
    EXPECT_TRUE(WaitForProgramGone(kProgram, seconds(30)));
    bool exists = true;
    RegValues(kServiceKey, &exists);
    EXPECT_FALSE(exists) << "service key left";
    RegValues(kSourceKey, &exists);
    EXPECT_FALSE(exists) << "event-log source left";
    RegValues(kAuditLogKey, &exists);
    EXPECT_FALSE(exists) << "audit log key left";
    RegValues(kLocalDumpsKey, &exists);
    EXPECT_FALSE(exists) << "crash dump setting left";
    EXPECT_EQ(HealthStatus(3), -1) << "something still answers on " << kAddress;
  }

  TempDir dir_;
  const std::string package_ = WinBuildDir() + "/halvorn-pm.msi";
  static inline std::unique_ptr<WineProcess> keeper_;
};

TEST_F(WinePackage, InstallRegistersAndStartsTheServiceUninstallStopsAndRemovesIt) {
  std::string log;
  ASSERT_EQ(Msiexec("/i", package_, &log), 0) << log;

  // Exactly what `halvorn-pm -install` registers.
  const auto service = RegValues(kServiceKey);
  // Windows Installer writes the quoted path as REG_EXPAND_SZ; Wine's writes it unquoted, as
  // REG_SZ. Either way the path alone, without arguments.
  const std::string path = kProgram;
  EXPECT_TRUE(service.count("ImagePath") &&
              (service.at("ImagePath") == "REG_EXPAND_SZ \"" + path + "\"" ||
               service.at("ImagePath") == "REG_SZ " + path))
      << (service.count("ImagePath") ? service.at("ImagePath") : "no ImagePath");
  EXPECT_EQ(service.count("DisplayName") ? service.at("DisplayName") : "",
            "REG_SZ Halvorn Privileged Manager");
  EXPECT_EQ(RegExportedText(kServiceKey, "Description"),
            "Privileged helper for Halvorn \xE2\x80\x94 manages network profiles and system "
            "settings. Runs as Local System.");
  const std::map<std::string, std::string> dwords = {
      {"Type", "REG_DWORD 0x10"}, {"Start", "REG_DWORD 0x2"}, {"ErrorControl", "REG_DWORD 0x1"}};
  for (const auto& [name, want] : dwords) {
    EXPECT_EQ(service.count(name) ? service.at(name) : "", want) << name;
  }
  EXPECT_EQ(service.count("ObjectName") ? service.at("ObjectName") : "", "REG_SZ LocalSystem");
  for (const char* absent : {"DependOnService", "Group", "Tag", "DelayedAutostart",
                             "FailureActions", "ServiceSidType"}) {
    EXPECT_EQ(service.count(absent), 0u) << absent;
  }

  // The events' texts are the program's own message table.
  const std::map<std::string, std::string> source = {
      {"CustomSource", "REG_DWORD 0x1"},
      {"EventMessageFile", std::string("REG_EXPAND_SZ ") + kProgram},
      {"TypesSupported", "REG_DWORD 0x7"}};
  EXPECT_EQ(RegValues(kSourceKey), source);
  // The audit trail's own log, as `-install` registers it, and the crash dumps.
  EXPECT_EQ(RegValues(kAuditLogKey),
            (std::map<std::string, std::string>{
                {"CustomSD", "REG_SZ O:SYG:SYD:(A;;0x7;;;SY)(A;;0x7;;;BA)"}}));
  EXPECT_EQ(RegValues(kAuditSourceKey),
            (std::map<std::string, std::string>{
                {"CustomSource", "REG_DWORD 0x1"},
                {"EventMessageFile", std::string("REG_EXPAND_SZ ") + kProgram},
                {"TypesSupported", "REG_DWORD 0x6"}}));
  EXPECT_EQ(RegValues(kLocalDumpsKey),
            (std::map<std::string, std::string>{
                {"DumpFolder", "REG_EXPAND_SZ C:\\ProgramData\\halvorn-pm\\dumps"},
                {"DumpCount", "REG_DWORD 0x5"},
                {"DumpType", "REG_DWORD 0x1"}}));

  // The build's own files, and the client beside the helper when the build made one.
  EXPECT_EQ(ReadFile(InstallDir() + "/halvorn-pm.exe"),
            ReadFile(WinBuildDir() + "/halvorn-pm.exe"));
  const bool pmctl = fs::exists(WinBuildDir() + "/halvorn-pmctl.exe");
  EXPECT_EQ(fs::exists(InstallDir() + "/halvorn-pmctl.exe"), pmctl);
  if (pmctl) {
    EXPECT_EQ(ReadFile(InstallDir() + "/halvorn-pmctl.exe"),
              ReadFile(WinBuildDir() + "/halvorn-pmctl.exe"));
  }

  // Started by the install itself, and serving both its own contract and the health check.
  ExpectServing();
  {
    auto stub = pb::WindowsPrivilegedHelperService::NewStub(
        grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials()));
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + seconds(30));
    pb::StatusWireguardResponse resp;
    const auto st = stub->StatusWireguard(&cc, {}, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
    EXPECT_EQ(st.error_message(), "wireguard not implemented on Windows");
  }

  // Removed while it runs: stopped, deleted with its source. (Whether Wine's msiexec, which does
  // not wait for the stop, could delete the program file is a race; the upgrade test checks the
  // files after the waiting Windows Installer does.)
  ASSERT_TRUE(WaitForConnectionsClosed(50052, seconds(30)));
  ASSERT_EQ(Msiexec("/x", package_, &log), 0) << log;
  ExpectServiceAndSourceGone();
  EXPECT_TRUE(Products().empty());
}

TEST_F(WinePackage, NewerVersionReplacesOlderInPlaceKeepingServiceAndPolicy) {
  const std::string older = BuildPackage("0.9.0", "older.msi");
  const std::string rebuild = BuildPackage(HALVORN_PROJECT_VERSION, "rebuild.msi");
  // Machine policy is the administrator's; no install, upgrade or removal touches it.
  ASSERT_EQ(RunWine("reg", {"add", kPolicyKey, "/v", kPolicyValue, "/t", "REG_MULTI_SZ", "/d",
                            "kept-by-upgrades", "/f"}),
            0);
  const auto policy = RegValues(kPolicyKey);
  ASSERT_EQ(policy.count(kPolicyValue), 1u);

  std::string log;
  ASSERT_EQ(Msiexec("/i", older, &log), 0) << log;
  auto products = Products();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products.begin()->second, "0.9.0");
  ExpectServing();

  // The build's package replaces it: one product, the build's version, the service running.
  StopAsWindowsInstallerWaits();
  ASSERT_EQ(Msiexec("/i", package_, &log), 0) << log;
  products = Products();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products.begin()->second, HALVORN_PROJECT_VERSION);
  ExpectServing();
  EXPECT_EQ(ReadFile(InstallDir() + "/halvorn-pm.exe"),
            ReadFile(WinBuildDir() + "/halvorn-pm.exe"));
  EXPECT_EQ(RegValues(kPolicyKey), policy);

  // A rebuild of the same version, later and into another file, is the same package bit for bit
  // (the product code is the version's, the package code the content's), so it is this product.
  EXPECT_EQ(ReadFile(rebuild), ReadFile(package_));

  // An older package does not go over a newer one, and leaves it running.
  EXPECT_NE(Msiexec("/i", older, &log), 0) << log;
  EXPECT_EQ(Products(), products);
  ExpectServing();

  StopAsWindowsInstallerWaits();
  ASSERT_EQ(Msiexec("/x", rebuild, &log), 0) << log;
  EXPECT_TRUE(Products().empty());
  ExpectServiceAndSourceGone();
  EXPECT_FALSE(fs::exists(InstallDir())) << "files left in " << InstallDir();
  EXPECT_EQ(RegValues(kPolicyKey), policy);
}

// The service settings `-install` gives the service, as the package's tables carry them for
// Windows Installer's MsiConfigureServices (Wine's applies none of them, so they are read from
// the package).
TEST(PackageTables, ServiceSettingsAsInstallGivesThem) {
  const auto table = [](const std::string& name) {
    const std::string cmd =
        "msiinfo export '" + WinBuildDir() + "/halvorn-pm.msi' " + name + " | tail -n +4";
    std::string rows;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) rows.append(buf, n);
      ::pclose(p);
    }
    rows.erase(std::remove(rows.begin(), rows.end(), '\r'), rows.end());
    return rows;
  };
  EXPECT_EQ(table("MsiServiceConfig"),
            "HelperPrivileges\thalvorn-pm\t1\t6\tSeChangeNotifyPrivilege[~]SeImpersonatePrivilege"
            "[~]SeCreateGlobalPrivilege\tHelper\n"
            "HelperServiceSid\thalvorn-pm\t1\t5\t1\tHelper\n"
            "HelperRestartOnErrorExit\thalvorn-pm\t1\t4\t1\tHelper\n");
  EXPECT_EQ(table("MsiServiceConfigFailureActions"),
            "HelperRecovery\thalvorn-pm\t1\t86400\t\t\t1[~]1[~]1\t5000[~]30000[~]60000\tHelper\n");
  const std::string sequence = table("InstallExecuteSequence");
  EXPECT_NE(sequence.find("MsiConfigureServices\t\t5850\n"), std::string::npos) << sequence;
}

}  // namespace
}  // namespace halvorn::testing
