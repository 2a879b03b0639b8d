// halvorn-pm.exe under Wine, driven from Linux: start-up records, calls over TCP and over the
// named pipe, machine policy from the Wine registry, a second instance, the graceful stop on
// Ctrl+C and a busy TCP port, and a stop that lets a running call finish. The cases share one
// helper and the pipe bridge, and run in order.
#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "halvorn/pm/windows/v1/windows.grpc.pb.h"
#include "support/temp_dir.h"
#include "system_fakes.h"
#include "wine_process.h"

namespace halvorn::testing {
namespace {

namespace pb = ::halvorn::pm::windows::v1;
using std::chrono::seconds;

constexpr char kPolicyKey[] = "HKLM\\SOFTWARE\\Policies\\halvorn";
constexpr char kNessusDenied[] =
    "MANAGED_BY_ORGANIZATION: NOT_ALLOWED \xE2\x80\x94 plugin \"nessus\" is disabled by your "
    "organization's managed configuration";
// A first start in a fresh prefix brings up Wine's services first.
constexpr seconds kStartTimeout{180};

std::string HelperExePath() {
  return WinBuildDir() + "/halvorn-pm.exe";
}

std::string LinuxUser() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> Records(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : Lines(text)) {
    if (l.rfind("time=", 0) == 0) out.push_back(l);
  }
  return out;
}

std::unique_ptr<pb::WindowsPrivilegedHelperService::Stub> Stub(int port) {
  return pb::WindowsPrivilegedHelperService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

void Deadline(grpc::ClientContext& cc) {
  cc.set_deadline(std::chrono::system_clock::now() + seconds(30));
}

grpc::Status CallWireguard(pb::WindowsPrivilegedHelperService::Stub& stub) {
  grpc::ClientContext cc;
  Deadline(cc);
  pb::StatusWireguardResponse resp;
  return stub.StatusWireguard(&cc, pb::StatusWireguardRequest(), &resp);
}

grpc::Status CallNessus(pb::WindowsPrivilegedHelperService::Stub& stub, size_t msi_bytes = 8) {
  grpc::ClientContext cc;
  Deadline(cc);
  pb::InstallNessusAgentRequest req;
  req.set_msi_file(std::string(msi_bytes, 'x'));
  pb::InstallNessusAgentResponse resp;
  return stub.InstallNessusAgent(&cc, req, &resp);
}

// Answers reached through both endpoints: a method the policy leaves alone gets to the handler,
// one of the disabled plugin is refused in front of it.
void ExpectAnswers(pb::WindowsPrivilegedHelperService::Stub& stub) {
  const auto wg = CallWireguard(stub);
  EXPECT_EQ(wg.error_code(), grpc::StatusCode::UNIMPLEMENTED) << wg.error_message();
  EXPECT_EQ(wg.error_message(), "wireguard not implemented on Windows");
  const auto nessus = CallNessus(stub);
  EXPECT_EQ(nessus.error_code(), grpc::StatusCode::PERMISSION_DENIED) << nessus.error_message();
  EXPECT_EQ(nessus.error_message(), kNessusDenied);
}

// A TCP port on 127.0.0.1 held by a Linux socket until destruction.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The TCP ports on 127.0.0.1 that Wine listens on (IPv4, or IPv6 mapped). Wine's sockets are Linux
// sockets, and a listening one lives in the wineserver (which accepts for its processes): the
// wineservers' socket inodes matched with the LISTEN entries of /proc/net/tcp.
std::vector<int> WineListeningPorts() {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const auto exe = std::filesystem::read_symlink(proc.path() / "exe", ec).filename().string();
    if (ec || exe.rfind("wineserver", 0) != 0) continue;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
      const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (!ec && target.rfind("socket:[", 0) == 0) {
        inodes.insert(target.substr(8, target.size() - 9));
      }
    }
  }
  // gRPC listens on a dual-stack socket: 127.0.0.1 appears there as ::ffff:127.0.0.1.
  const std::string loopback[] = {"0100007F:", "0000000000000000FFFF00000100007F:"};
  std::vector<int> ports;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream table(ReadFile(file));
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A" || inodes.count(inode) == 0) continue;
      for (const auto& l : loopback) {
        if (local.rfind(l, 0) == 0) ports.push_back(std::stoi(local.substr(l.size()), nullptr, 16));
      }
    }
  }
  return ports;
}

class HelperExe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string out;
    // " Nessus " and "vpn": names are matched trimmed and without regard to case.
    const int reg = RunWine("reg",
                            {"add", kPolicyKey, "/v", "DisabledPlugins", "/t", "REG_MULTI_SZ", "/d",
                             " Nessus \\0vpn", "/f"},
                            &out);
    if (reg != 0) {
      setup_error_ = "wine reg add: status " + std::to_string(reg) + ": " + out;
      return;
    }
    tcp_port_ = FreePort();
    helper_ = std::make_unique<WineProcess>(
        HelperExePath(), std::vector<std::string>{},
        std::map<std::string, std::string>{
            {"HALVORN_TCP_ADDR", "127.0.0.1:" + std::to_string(tcp_port_)}});
    if (!helper_->WaitForStderr("halvorn-pm listening", kStartTimeout)) {
      setup_error_ = "no listening record; stderr:\n" + helper_->Stderr();
      return;
    }
    bridge_port_ = FreePort();
    bridge_ = std::make_unique<WineProcess>(
        WinBuildDir() + "/pipe_bridge.exe",
        std::vector<std::string>{"\\\\.\\pipe\\halvorn-pm", std::to_string(bridge_port_)});
    if (!bridge_->WaitForStdout("bridge listening", kStartTimeout)) {
      setup_error_ = "pipe bridge did not start: " + bridge_->Stderr();
    }
  }

  static void TearDownTestSuite() {
    bridge_.reset();
    helper_.reset();
    RunWine("reg", {"delete", kPolicyKey, "/f"});
  }

  void SetUp() override { ASSERT_EQ(setup_error_, ""); }

  static inline std::string setup_error_;
  static inline std::unique_ptr<WineProcess> helper_;
  static inline std::unique_ptr<WineProcess> bridge_;
  static inline int tcp_port_ = 0;
  static inline int bridge_port_ = 0;
};

TEST_F(HelperExe, StartsInteractivelyAndNamesBothEndpoints) {
  const auto lines = Lines(helper_->Stderr());
  ASSERT_GE(lines.size(), 2u) << helper_->Stderr();
  EXPECT_EQ(lines[0], "running interactively (not as a Windows service)");
  // Local time with milliseconds and the zone offset; the pipe path with doubled backslashes.
  const std::regex listening(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO )"
      R"(msg="halvorn-pm listening" addr="\\\\\\\\\.\\\\pipe\\\\halvorn-pm, 127\.0\.0\.1:)" +
      std::to_string(tcp_port_) + R"(" version=\S+)");
  EXPECT_TRUE(std::regex_match(lines[1], listening)) << lines[1];
}

TEST_F(HelperExe, ServesOverTcp) {
  auto stub = Stub(tcp_port_);
  ExpectAnswers(*stub);
}

// Linux client -> pipe_bridge.exe -> \\.\pipe\halvorn-pm -> the helper's relay -> gRPC.
TEST_F(HelperExe, ServesOverThePipe) {
  auto stub = Stub(bridge_port_);
  ExpectAnswers(*stub);

  // A request of many HTTP/2 frames and flow-control windows arrives whole.
  const auto big = CallNessus(*stub, 1 << 20);
  EXPECT_EQ(big.error_code(), grpc::StatusCode::PERMISSION_DENIED) << big.error_message();

  // Calls at the same time share the connection both ways.
  std::vector<std::thread> callers;
  std::vector<grpc::StatusCode> codes(8);
  for (size_t i = 0; i < codes.size(); ++i) {
    callers.emplace_back([&, i] { codes[i] = CallWireguard(*stub).error_code(); });
  }
  for (auto& t : callers) t.join();
  for (const auto code : codes) EXPECT_EQ(code, grpc::StatusCode::UNIMPLEMENTED);
}

// gRPC listens on an internal loopback port that every relayed connection goes to; a local
// process connecting there directly would skip the pipe's access rights, so it is refused.
TEST_F(HelperExe, RefusesCallsOnItsInternalPort) {
  // Every other Wine listener: the helper's internal port among them, and perhaps listeners of
  // other Wine programs, which do not speak gRPC at all.
  std::vector<int> others;
  for (int port : WineListeningPorts()) {
    if (port != tcp_port_ && port != bridge_port_) others.push_back(port);
  }
  ASSERT_FALSE(others.empty()) << "no Wine listener besides our endpoints";
  int refused = 0;
  for (int port : others) {
    const auto wg = CallWireguard(*Stub(port));
    EXPECT_NE(wg.error_code(), grpc::StatusCode::UNIMPLEMENTED)
        << "served on " << port << ": " << wg.error_message();
    if (wg.error_code() == grpc::StatusCode::PERMISSION_DENIED &&
        wg.error_message() == "connection not accepted") {
      ++refused;
    }
  }
  EXPECT_GE(refused, 1) << "no listener refused; tried " << others.size();
  // The endpoints still serve.
  ExpectAnswers(*Stub(tcp_port_));
  ExpectAnswers(*Stub(bridge_port_));
}

TEST_F(HelperExe, SecondInstanceFailsOnThePipe) {
  WineProcess second(HelperExePath(), {},
                     {{"HALVORN_TCP_ADDR", "127.0.0.1:" + std::to_string(FreePort())}});
  ASSERT_EQ(second.Wait(kStartTimeout), 1) << second.Stderr();
  const auto records = Records(second.Stderr());
  ASSERT_EQ(records.size(), 1u) << second.Stderr();
  const std::string prefix = R"(level=INFO msg="halvorn-pm: listen pipe \\\\.\\pipe\\halvorn-pm: )";
  const auto at = records[0].find(prefix);
  ASSERT_NE(at, std::string::npos) << records[0];
  // The system's message text follows (Wine's words for ERROR_ACCESS_DENIED).
  EXPECT_GT(records[0].size(), at + prefix.size() + 1) << records[0];

  // The first instance still has its pipe and serves it.
  auto stub = Stub(bridge_port_);
  EXPECT_EQ(CallWireguard(*stub).error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(HelperExe, CtrlCStopsGracefullyAndFreesThePipe) {
  helper_->Signal(SIGINT);  // Wine turns it into the console's CTRL_C_EVENT
  ASSERT_EQ(helper_->Wait(seconds(60)), 0) << helper_->Stderr();
  const auto records = Records(helper_->Stderr());
  ASSERT_FALSE(records.empty());
  EXPECT_NE(records.back().find(R"(level=INFO msg="shutting down")"), std::string::npos)
      << helper_->Stderr();

  // The pipe is free again, so a new instance gets as far as the TCP port, which is busy here.
  HeldPort held;
  const std::string addr = "127.0.0.1:" + std::to_string(held.port());
  WineProcess next(HelperExePath(), {}, {{"HALVORN_TCP_ADDR", addr}});
  ASSERT_EQ(next.Wait(kStartTimeout), 1) << next.Stderr();
  const auto next_records = Records(next.Stderr());
  ASSERT_EQ(next_records.size(), 1u) << next.Stderr();
  EXPECT_NE(next_records[0].find(" level=INFO msg=\"halvorn-pm: listen tcp " + addr + ": bind: "),
            std::string::npos)
      << next_records[0];
}

// The graceful stop through the relays: a call over the pipe whose tool still runs when Ctrl+C
// arrives is answered, and only then does the helper end. The call is logged as the pipe client's:
// the bridge's process and the Wine user. The tool is the Windows fake tool of
// the operation tests (built beside halvorn-pm.exe) standing in for schtasks.exe in the system
// folder.
TEST_F(HelperExe, StopLetsACallOverThePipeFinish) {
  if (helper_->Wait(seconds(0)) < 0) {  // run on its own: free the pipe first
    helper_->Signal(SIGINT);
    ASSERT_EQ(helper_->Wait(seconds(60)), 0);
  }
  SystemFolderFakes tools({"schtasks.exe"});
  WineProcess h(HelperExePath(), {"-log-level=debug"},
                {{"HALVORN_TCP_ADDR", "127.0.0.1:" + std::to_string(FreePort())},
                 {"WINEDLLOVERRIDES", tools.DllOverrides()},
                 {"HALVORN_FAKE_SLEEP", "3000"},
                 {"HALVORN_FAKE_WRITE", "TaskName: \\halvorn-task"}});
  ASSERT_TRUE(h.WaitForStderr("halvorn-pm listening", kStartTimeout)) << h.Stderr();

  auto stub = Stub(bridge_port_);
  grpc::Status status;
  pb::IsTaskScheduledResponse resp;
  std::thread call([&] {
    grpc::ClientContext cc;
    Deadline(cc);
    pb::IsTaskScheduledRequest req;
    req.set_name("halvorn-task");
    status = stub->IsTaskScheduled(&cc, req, &resp);
  });
  const bool received = h.WaitForStderr(R"(msg="rpc received")", seconds(60));
  if (received) h.Signal(SIGINT);
  call.join();
  ASSERT_TRUE(received) << h.Stderr();
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_TRUE(resp.scheduled());
  ASSERT_EQ(h.Wait(seconds(60)), 0) << h.Stderr();

  // The stop began while the call ran, and the call's answer came before the end.
  const auto err = h.Stderr();
  const auto shutting = err.find(R"(msg="shutting down")");
  const auto answered = err.find(R"(msg="rpc ok")");
  ASSERT_NE(shutting, std::string::npos) << err;
  ASSERT_NE(answered, std::string::npos) << err;
  EXPECT_LT(shutting, answered) << err;

  const auto bridge_out = bridge_->Stdout();
  std::smatch pid;
  ASSERT_TRUE(std::regex_search(bridge_out, pid, std::regex(R"(bridge listening pid=(\d+))")))
      << bridge_out;
  // Wine's user is the Linux user running it; the log quotes the backslash after the domain.
  const std::regex caller(R"re(msg="rpc received".* caller="[^"\\]+\\\\)re" + LinuxUser() +
                          " pid=" + pid[1].str() + "\"");
  EXPECT_TRUE(std::regex_search(err, caller)) << err;
}

}  // namespace
}  // namespace halvorn::testing
