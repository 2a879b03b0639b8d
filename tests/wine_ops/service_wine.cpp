// halvorn-pm.exe as a service of Wine's service control manager: -install and -uninstall, the
// registration and the event-log source in the registry, and a run started by the service
// manager that serves a call over TCP and stops on `sc stop`.
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "ops_wine.h"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char kServiceKey[] = "HKLM\\System\\CurrentControlSet\\Services\\halvorn-pm";
constexpr char kSourceKey[] =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\halvorn-pm";

// The values of a key as `reg query` lists them: name -> "TYPE value".
std::map<std::string, std::string> Values(const std::string& key, int* status = nullptr) {
  std::string out;
  const int st = RunWine("reg", {"query", key}, &out);
  if (status != nullptr) *status = st;
  std::map<std::string, std::string> values;
  const std::regex line(R"(^    (\S+)    (REG_\w+)    (.*?)\r?$)");
  std::smatch m;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (std::regex_match(l, m, line)) values[m[1]] = std::string(m[2]) + " " + std::string(m[3]);
  }
  return values;
}

// `sc query` lines "STATE : 4  RUNNING" etc.: name -> the number.
std::map<std::string, std::string> Query() {
  std::string out;
  RunWine("sc", {"query", "halvorn-pm"}, &out);
  std::map<std::string, std::string> fields;
  const std::regex line(R"(^\s+(\w+)\s+: (\S+).*$)");
  std::smatch m;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (std::regex_match(l, m, line)) fields[m[1]] = m[2];
  }
  return fields;
}

bool WaitForState(const std::string& state, seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Query()["STATE"] == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

class WineService : public ::testing::Test {
 protected:
  void SetUp() override {
    // From a folder whose path has a space: the registered command line is then quoted.
    fs::create_directories(dir_ / "Halvorn PM");
    fs::copy_file(HelperExe(), exe_);
    Clean();
  }
  void TearDown() override { Clean(); }

  static void Clean() {
    RunWine("sc", {"stop", "halvorn-pm"});
    WaitForState("1", seconds(30));
    RunWine("sc", {"delete", "halvorn-pm"});
    RunWine("reg", {"delete", kSourceKey, "/f"});
  }

  int Run(const std::string& flag, std::string* out, std::string* err) {
    WineProcess p(exe_, {flag});
    const int st = p.Wait(seconds(120));
    // The C runtime's text mode ends console lines with CR LF.
    *out = p.Stdout();
    out->erase(std::remove(out->begin(), out->end(), '\r'), out->end());
    *err = p.Stderr();
    return st;
  }

  TempDir dir_;
  const std::string exe_ = dir_ / "Halvorn PM/halvorn-pm.exe";
};

TEST_F(WineService, InstallRegistersServiceAndSourceUninstallRemovesBoth) {
  std::string out, err;
  ASSERT_EQ(Run("-install", &out, &err), 0) << out << err;
  EXPECT_EQ(out, "service \"halvorn-pm\" installed (binary: " + WinPath(exe_) + ")\n");

  const auto service = Values(kServiceKey);
  EXPECT_EQ(service.at("ImagePath"), "REG_EXPAND_SZ \"" + WinPath(exe_) + "\"");
  EXPECT_EQ(service.at("DisplayName"), "REG_SZ Halvorn Privileged Manager");
  EXPECT_EQ(service.at("Description"),
            "REG_SZ Privileged helper for Halvorn \xE2\x80\x94 manages network profiles and system "
            "settings. Runs as Local System.");
  EXPECT_EQ(service.at("Type"), "REG_DWORD 0x10");
  EXPECT_EQ(service.at("Start"), "REG_DWORD 0x2");
  EXPECT_EQ(service.at("ErrorControl"), "REG_DWORD 0x1");
  EXPECT_EQ(service.count("DependOnService"), 0u);
  EXPECT_EQ(service.count("Group"), 0u);

  const std::map<std::string, std::string> source = {
      {"CustomSource", "REG_DWORD 0x1"},
      {"EventMessageFile", "REG_EXPAND_SZ %SystemRoot%\\System32\\EventCreate.exe"},
      {"TypesSupported", "REG_DWORD 0x7"}};
  EXPECT_EQ(Values(kSourceKey), source);

  // A second install fails at the service and changes nothing.
  ASSERT_EQ(Run("-install", &out, &err), 1) << out << err;
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("msg=\"halvorn-pm: create service \\\"halvorn-pm\\\": "), std::string::npos)
      << err;
  EXPECT_EQ(Values(kSourceKey), source);

  ASSERT_EQ(Run("-uninstall", &out, &err), 0) << out << err;
  EXPECT_EQ(out, "service \"halvorn-pm\" marked for deletion\n");
  int status = 0;
  EXPECT_TRUE(Values(kServiceKey, &status).empty());
  EXPECT_NE(status, 0);
  EXPECT_TRUE(Values(kSourceKey, &status).empty());
  EXPECT_NE(status, 0);

  // Nothing left to remove: the service cannot be opened.
  ASSERT_EQ(Run("-uninstall", &out, &err), 1) << out << err;
  EXPECT_NE(err.find("msg=\"halvorn-pm: open service \\\"halvorn-pm\\\": "), std::string::npos)
      << err;
}

TEST_F(WineService, ServiceManagerStartsItAndStopsItWithExitCodeZero) {
  // Wine ends its services (with a shutdown control) once no ordinary Wine process is left, so
  // one is kept running meanwhile.
  WineProcess keeper(WinBuildDir() + "/fake_tool.exe", {}, {{"HALVORN_FAKE_SLEEP", "600000"}});
  std::string out, err;
  ASSERT_EQ(Run("-install", &out, &err), 0) << out << err;
  std::string net;
  const int started = RunWine("net", {"start", "halvorn-pm"}, &net);
  ASSERT_TRUE(WaitForState("4", seconds(60))) << "net start: " << started << " " << net;

  // The service listens on the product's own address.
  auto stub = pb::WindowsPrivilegedHelperService::NewStub(
      grpc::CreateChannel("127.0.0.1:50052", grpc::InsecureChannelCredentials()));
  pb::StatusWireguardResponse resp;
  auto cc = Ctx(60);
  cc->set_wait_for_ready(true);
  const auto st = stub->StatusWireguard(cc.get(), {}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
  EXPECT_EQ(st.error_message(), "wireguard not implemented on Windows");

  std::string stop;
  RunWine("sc", {"stop", "halvorn-pm"}, &stop);
  ASSERT_TRUE(WaitForState("1", seconds(60))) << stop;
  const auto fields = Query();
  EXPECT_EQ(fields.at("WIN32_EXIT_CODE"), "0");
  EXPECT_EQ(fields.at("SERVICE_EXIT_CODE"), "0");

  ASSERT_EQ(Run("-uninstall", &out, &err), 0) << out << err;
}

}  // namespace
}  // namespace halvorn::testing
