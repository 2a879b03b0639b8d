// halvorn-pm.exe as a service of Wine's service control manager: -install and -uninstall, the
// registration and the event-log source in the registry, and a run started by the service
// manager that serves a call over TCP and stops on `sc stop`.
#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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
constexpr char kAuditLogKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Halvorn";
constexpr char kAuditSourceKey[] =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Halvorn\\halvorn-pm-audit";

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

// Waits until `sc query` shows `state` ("1" stopped, "4" running); with `or_gone`, a service
// that does not exist counts too.
bool WaitForState(const std::string& state, seconds timeout, bool or_gone = false) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    const auto fields = Query();
    if (fields.count("STATE") == 0 ? or_gone : fields.at("STATE") == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

// The text of the REG_SZ value `name` of `key` from `reg export` (UTF-16, where `reg query`
// prints through the console's code page and loses characters such as the em dash).
std::string ExportedText(const std::string& key, const std::string& name) {
  TempDir dir;
  RunWine("reg", {"export", key, WinPath(dir / "k.reg"), "/y"});
  const std::string raw = ReadFile(dir / "k.reg");
  std::string text;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    uint32_t c = static_cast<uint8_t>(raw[i]) | static_cast<uint8_t>(raw[i + 1]) << 8;
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < raw.size()) {
      const uint32_t lo = static_cast<uint8_t>(raw[i + 2]) | static_cast<uint8_t>(raw[i + 3]) << 8;
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | c >> 6);
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | c >> 12);
      text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | c >> 18);
      text += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  const std::string start = "\"" + name + "\"=\"";
  const auto at = text.find(start);
  if (at == std::string::npos) return "";
  const auto end = text.find("\"\r\n", at + start.size());
  return text.substr(at + start.size(), end - at - start.size());
}

class WineService : public ::testing::Test {
 protected:
  // Wine ends its service manager and services once no ordinary Wine process is left (and
  // reloads them at the next start), so one is kept running for the whole suite.
  static void SetUpTestSuite() {
    // `wine wineboot --init` (how the prefix was made) leaves two service managers serving the
    // same control pipe, each with its own view; a new Wine session of the prefix starts one.
    // Its server and services must not hold the test's output open.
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
    // From a folder whose path has a space: the registered command line is then quoted. Not
    // below /tmp: -install refuses a program in a folder everyone may write (Wine shows no sticky
    // bit).
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/Halvorn PM");
    fs::permissions(dir_, fs::perms(0755));
    fs::permissions(dir_ + "/Halvorn PM", fs::perms(0755));
    fs::copy_file(HelperExe(), exe_);
    Clean();
  }
  void TearDown() override {
    Clean();
    fs::remove_all(dir_);
  }

  static void Clean() {
    if (Query().count("STATE") == 0) return;
    RunWine("sc", {"stop", "halvorn-pm"});
    WaitForState("1", seconds(30), true);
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

  static inline std::unique_ptr<WineProcess> keeper_;
  const std::string dir_ = WinBuildDir() + "/service-test";
  const std::string exe_ = dir_ + "/Halvorn PM/halvorn-pm.exe";
};

TEST_F(WineService, InstallRegistersServiceAndSourceUninstallRemovesBoth) {
  std::string out, err;
  ASSERT_EQ(Run("-install", &out, &err), 0) << out << err;
  EXPECT_EQ(out, "service \"halvorn-pm\" installed (binary: " + WinPath(exe_) + ")\n");

  const auto service = Values(kServiceKey);
  // Wine stores the command line as REG_SZ where Windows uses REG_EXPAND_SZ.
  EXPECT_TRUE(service.at("ImagePath") == "REG_EXPAND_SZ \"" + WinPath(exe_) + "\"" ||
              service.at("ImagePath") == "REG_SZ \"" + WinPath(exe_) + "\"")
      << service.at("ImagePath");
  EXPECT_EQ(service.at("DisplayName"), "REG_SZ Halvorn Privileged Manager");
  EXPECT_EQ(ExportedText(kServiceKey, "Description"),
            "Privileged helper for Halvorn \xE2\x80\x94 manages network profiles and system "
            "settings. Runs as Local System.");
  EXPECT_EQ(service.at("ObjectName"), "REG_SZ LocalSystem");
  EXPECT_EQ(service.at("Type"), "REG_DWORD 0x10");
  EXPECT_EQ(service.at("Start"), "REG_DWORD 0x2");
  EXPECT_EQ(service.at("ErrorControl"), "REG_DWORD 0x1");
  EXPECT_EQ(service.count("DependOnService"), 0u);
  EXPECT_EQ(service.count("Group"), 0u);

  // The events' texts are the program's own message table.
  const std::map<std::string, std::string> source = {
      {"CustomSource", "REG_DWORD 0x1"},
      {"EventMessageFile", "REG_EXPAND_SZ " + WinPath(exe_)},
      {"TypesSupported", "REG_DWORD 0x7"}};
  EXPECT_EQ(Values(kSourceKey), source);
  // The audit trail's own log, readable and writable by SYSTEM and administrators only.
  EXPECT_EQ(Values(kAuditLogKey),
            (std::map<std::string, std::string>{
                {"CustomSD", "REG_SZ O:SYG:SYD:(A;;0x7;;;SY)(A;;0x7;;;BA)"}}));
  EXPECT_EQ(Values(kAuditSourceKey), (std::map<std::string, std::string>{
                                         {"CustomSource", "REG_DWORD 0x1"},
                                         {"EventMessageFile", "REG_EXPAND_SZ " + WinPath(exe_)},
                                         {"TypesSupported", "REG_DWORD 0x6"}}));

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
  EXPECT_TRUE(Values(kAuditLogKey, &status).empty());
  EXPECT_NE(status, 0);

  // Nothing left to remove: the service cannot be opened.
  ASSERT_EQ(Run("-uninstall", &out, &err), 1) << out << err;
  EXPECT_NE(err.find("msg=\"halvorn-pm: open service \\\"halvorn-pm\\\": "), std::string::npos)
      << err;
}

TEST_F(WineService, ServiceManagerStartsItAndStopsItWithExitCodeZero) {
  const std::string log_file = DriveC() + "/ProgramData/halvorn-pm/logs/halvorn-pm.log";
  fs::remove(log_file);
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

  // A code other than stop, shutdown or interrogate is logged and ignored; interrogate answers
  // the current record.
  std::string control;
  RunWine(WinBuildDir() + "/svc_control.exe", {"halvorn-pm", "200"}, &control);
  EXPECT_EQ(control.rfind("sent=1 error=0", 0), 0u) << control;
  RunWine(WinBuildDir() + "/svc_control.exe", {"halvorn-pm", "4"}, &control);
  EXPECT_EQ(control.rfind("sent=1 error=0 state=4", 0), 0u) << control;
  EXPECT_EQ(Query()["STATE"], "4");
  pb::StatusWireguardResponse again;
  EXPECT_EQ(stub->StatusWireguard(Ctx(60).get(), {}, &again).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  std::string stop;
  RunWine("sc", {"stop", "halvorn-pm"}, &stop);
  ASSERT_TRUE(WaitForState("1", seconds(60))) << stop;
  const auto fields = Query();
  EXPECT_EQ(fields.at("WIN32_EXIT_CODE"), "0");
  EXPECT_EQ(fields.at("SERVICE_EXIT_CODE"), "0");

  // Nobody reads a service's standard error: its structured log is in its own file.
  const std::string log = ReadFile(log_file);
  EXPECT_NE(log.find("msg=\"halvorn-pm listening\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"shutting down\""), std::string::npos) << log;

  ASSERT_EQ(Run("-uninstall", &out, &err), 0) << out << err;
}

// The product's TCP address is taken and stays so: the service waits for it start-pending, with
// checkpoints that keep rising (not running: nobody could reach it yet), and after 30 s the server
// fails and the service stops with the service-specific code 1.
TEST_F(WineService, HeldPortKeepsTheServiceStartingThenStopsItWithServiceSpecificCodeOne) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(50052);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  std::string out, err;
  ASSERT_EQ(Run("-install", &out, &err), 0) << out << err;
  std::string started;
  RunWine("sc", {"start", "halvorn-pm"}, &started);  // returns while the service starts
  std::map<std::string, std::string> seen;
  const auto until = std::chrono::steady_clock::now() + seconds(25);
  for (;;) {
    seen = Query();
    const bool later_checkpoint =
        seen.count("CHECKPOINT") != 0 && std::stoul(seen.at("CHECKPOINT"), nullptr, 0) >= 2;
    if ((seen.count("STATE") != 0 && seen.at("STATE") == "2" && later_checkpoint) ||
        std::chrono::steady_clock::now() >= until) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(seen["STATE"], "2") << started;
  EXPECT_GE(std::stoul(seen.count("CHECKPOINT") ? seen.at("CHECKPOINT") : "0", nullptr, 0), 2u);
  EXPECT_EQ(std::stoul(seen.count("WAIT_HINT") ? seen.at("WAIT_HINT") : "0", nullptr, 0), 3000u);
  EXPECT_TRUE(WaitForState("1", seconds(60)));
  ::close(fd);
  const auto fields = Query();
  EXPECT_EQ(fields.at("WIN32_EXIT_CODE"), "1066");
  EXPECT_EQ(fields.at("SERVICE_EXIT_CODE"), "1");
  ASSERT_EQ(Run("-uninstall", &out, &err), 0) << out << err;
}

}  // namespace
}  // namespace halvorn::testing
