// Calls from another local user, through the real binary: the call log names that user, and a
// file the user could not read is, to them, no file at all. The client is this test program run
// again as uid 65534 (a fresh process: gRPC does not survive a fork).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "platform/paths.h"
#include "support/fake_tools.h"
#include "support/helper_process.h"

namespace halvorn::testing {
namespace {

namespace pb = ::halvorn::pm::windows::v1;
using ::testing::HasSubstr;
constexpr uid_t kNobody = 65534;

// Client mode: one ImportRootCertificates call with both files set to $CALLER_FILE on
// $CALLER_ADDR, answered on standard output as "code=<n> message=<text>".
TEST(CallerClient, DISABLED_Call) {
  const char* addr = std::getenv("CALLER_ADDR");
  const char* file = std::getenv("CALLER_FILE");
  ASSERT_TRUE(addr != nullptr && file != nullptr);
  auto stub = pb::WindowsPrivilegedHelperService::NewStub(
      grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  pb::ImportRootCertificatesRequest req;
  req.set_root_cert_file(file);
  req.set_intermediate_cert_file(file);
  pb::ImportRootCertificatesResponse resp;
  const auto st = stub->ImportRootCertificates(&cc, req, &resp);
  std::cout << "code=" << st.error_code() << " message=" << st.error_message() << "\n";
}

constexpr char kNotRun[] = "client could not be started";

// Runs the client mode of `client` (a copy of this program) as `uid`; answers what it printed.
std::string CallAs(const std::string& client, uid_t uid, const std::string& addr,
                   const std::string& file) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("CALLER_ADDR", addr.c_str(), 1);
    ::setenv("CALLER_FILE", file.c_str(), 1);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const char* argv[] = {"client", "--gtest_also_run_disabled_tests",
                          "--gtest_filter=CallerClient.DISABLED_Call", nullptr};
    ::execv(client.c_str(), const_cast<char* const*>(argv));
    ::_exit(3);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return kNotRun;
  const auto at = text.find("code=");
  return at == std::string::npos ? text : text.substr(at, text.find('\n', at) - at);
}

TEST(CallerRights, AnotherUserReachesOnlyWhatTheyCouldReadThemselves) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  TempDir prefix;
  ASSERT_EQ(::chmod(prefix.path().c_str(), 0755), 0);
  FakeTools fakes;
  fakes.Add("powershell.exe");
  ScopedEnv prefix_env("HALVORN_PREFIX", prefix.path());
  const std::string secret = "C:\\secret\\root.cer";
  const std::string shared = "C:\\pub\\root.cer";
  for (const auto& [path, mode] : {std::pair{secret, 0600}, std::pair{shared, 0644}}) {
    const std::filesystem::path native = platform::NativePath(path);
    std::filesystem::create_directories(native.parent_path());
    WriteFile(native, "cert", mode);
    ::chmod(native.parent_path().c_str(), 0755);
    ::chmod(native.parent_path().parent_path().c_str(), 0755);
  }
  // A copy of this program where any user may run it: the build folder may not be reachable.
  const std::string client = prefix / "client";
  std::filesystem::copy_file("/proc/self/exe", client);
  ASSERT_EQ(::chmod(client.c_str(), 0755), 0);
  HelperProcess helper({.args = {"-log-level=debug"},
                        .env = {{"PATH", fakes.SearchPath()}},
                        .prefix = prefix.path()});

  const std::string refused = CallAs(client, kNobody, helper.tcp_addr(), secret);
  if (refused == kNotRun) GTEST_SKIP() << "no folder here lets another user run a program";
  EXPECT_EQ(refused, "code=5 message=certificate file not found at " + secret);
  EXPECT_EQ(fakes.CallCount("powershell.exe"), 0u);
  EXPECT_EQ(CallAs(client, kNobody, helper.tcp_addr(), shared), "code=0 message=");
  EXPECT_EQ(fakes.CallCount("powershell.exe"), 2u);
  // Root is not restricted.
  EXPECT_EQ(CallAs(client, 0, helper.tcp_addr(), secret), "code=0 message=");
  // Every call names its caller.
  EXPECT_THAT(helper.Stderr(), HasSubstr("caller=\"nobody(65534) pid="));
  EXPECT_THAT(helper.Stderr(), HasSubstr("caller=\"root(0) pid="));
}

}  // namespace
}  // namespace halvorn::testing
