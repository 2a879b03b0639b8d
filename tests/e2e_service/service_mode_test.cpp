#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "e2e_service/spawn.h"
#include "halvorn/pm/windows/v1/windows.grpc.pb.h"
#include "support/temp_dir.h"
#include "winsvc/notify_receiver.h"

namespace halvorn::e2e {
namespace {

namespace pb = ::halvorn::pm::windows::v1;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TempDir;
using winsvc::fakes::NotifyReceiver;

// One call over TCP. StatusWireguard is not offered on Windows and always answers
// UNIMPLEMENTED; any answer shows the call was served.
grpc::StatusCode Call(const std::string& addr) {
  auto stub = pb::WindowsPrivilegedHelperService::NewStub(
      grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext cc;
  cc.set_wait_for_ready(true);  // the service reports running before it listens
  cc.set_deadline(std::chrono::system_clock::now() + seconds(20));
  pb::StatusWireguardRequest req;
  pb::StatusWireguardResponse resp;
  return stub->StatusWireguard(&cc, req, &resp).error_code();
}

struct Machine {
  TempDir prefix;
  TempDir out;
  std::string tcp = "127.0.0.1:" + std::to_string(testing::FreePort());

  std::map<std::string, std::string> Env(const std::string& notify) {
    return {{"HALVORN_PREFIX", prefix.path()},
            {"HALVORN_TCP_ADDR", tcp},
            {"INVOCATION_ID", "5d3e0b1c9a7f4e26b8d1c0a9e7f6d5c4"},
            {"NOTIFY_SOCKET", notify}};
  }
};

class ServiceMode : public ::testing::TestWithParam<bool> {};

// Started as systemd starts a service: the child of PID 1 (here the first process of a new PID
// namespace) with INVOCATION_ID and NOTIFY_SOCKET set.
TEST_P(ServiceMode, ReportsReadyServesAndStopsOnSigterm) {
  if (::geteuid() != 0) GTEST_SKIP() << "a new PID namespace needs root";
  const bool abstract = GetParam();
  Machine run;
  TempDir sock_dir;
  NotifyReceiver manager(abstract ? "" : sock_dir.path());
  Child c({{"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "/bin/sh", "-c",
            "\"$@\" & wait $!", "init", HALVORN_BIN},
           run.Env(manager.address()),
           run.out.path()});

  auto m = manager.Receive();
  ASSERT_TRUE(m) << c.Stderr();
  EXPECT_EQ(m->text, "STATUS=starting");
  const pid_t service_pid = m->pid;
  m = manager.Receive();
  ASSERT_TRUE(m) << c.Stderr();
  EXPECT_EQ(m->text, "READY=1\nSTATUS=running");
  EXPECT_EQ(m->pid, service_pid);

  EXPECT_EQ(Call(run.tcp), grpc::StatusCode::UNIMPLEMENTED);
  // Not a stop: the service stays.
  ASSERT_EQ(::kill(service_pid, SIGHUP), 0);
  EXPECT_EQ(Call(run.tcp), grpc::StatusCode::UNIMPLEMENTED);

  ASSERT_EQ(::kill(service_pid, SIGTERM), 0);
  // Stopping, asking for more time again each second while the stop lasts, then stopped.
  const std::string stopping = "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=3000000";
  m = manager.Receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, stopping);
  do {
    m = manager.Receive();
    ASSERT_TRUE(m);
  } while (m->text == stopping);
  EXPECT_EQ(m->text, "STATUS=stopped\nEXIT_STATUS=0");
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();

  // Nobody reads a service's standard error: the structured log is in its file, in a folder
  // only the service's account may open.
  const std::string err = c.Stderr();
  EXPECT_EQ(err.find("running interactively"), std::string::npos) << err;
  EXPECT_EQ(err.find("msg="), std::string::npos) << err;
  const std::string logs = run.prefix / "drive_c/ProgramData/halvorn-pm/logs";
  const std::string log = testing::ReadFile(logs + "/halvorn-pm.log");
  EXPECT_NE(log.find("msg=\"halvorn-pm listening\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"shutting down\""), std::string::npos) << log;
  EXPECT_EQ(log.find("halvorn-pm: "), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((run.prefix / "drive_c/ProgramData/halvorn-pm/dumps").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

INSTANTIATE_TEST_SUITE_P(NotifySocket, ServiceMode, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Abstract" : "File"; });

// The children of `pid`, from /proc.
std::vector<pid_t> Children(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t p; f >> p;) out.push_back(p);
  return out;
}

TEST(InteractiveMode, InheritedInvocationIdIsNotTheServiceManager) {
  Machine run;
  NotifyReceiver manager;
  Child c({{"/bin/sh", "-c", "\"$@\"; exit $?", "shell", HALVORN_BIN},
           run.Env(manager.address()),
           run.out.path()});
  EXPECT_EQ(Call(run.tcp), grpc::StatusCode::UNIMPLEMENTED) << c.Stderr();
  EXPECT_EQ(c.Stderr().rfind("running interactively (not as a Windows service)\n", 0), 0u)
      << c.Stderr();
  EXPECT_FALSE(manager.Receive(milliseconds(200)));

  const auto kids = Children(c.pid());
  ASSERT_EQ(kids.size(), 1u);
  ASSERT_EQ(::kill(kids[0], SIGTERM), 0);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  EXPECT_FALSE(manager.Receive(milliseconds(100)));
}

}  // namespace
}  // namespace halvorn::e2e
