// A flood of slow calls from one local user, through the real binary: it gets its share and no
// more, and root is served at once meanwhile. The flooding client is this test program run again
// as uid 65534 (a fresh process: gRPC does not survive a fork).
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "support/fake_tools.h"
#include "support/helper_process.h"

namespace halvorn::testing {
namespace {

namespace pb = ::halvorn::pm::windows::v1;
using namespace std::chrono_literals;
constexpr uid_t kNobody = 65534;
constexpr size_t kFloodCalls = 1000;
constexpr char kTooMany[] = "code=8 message=too many calls in progress, try again later";

// Flood mode: kFloodCalls concurrent IsTaskScheduled calls on $FLOOD_ADDR, each answer printed
// on standard output as "code=<n> message=<text>" the moment it arrives.
TEST(FloodClient, DISABLED_Flood) {
  const char* addr = std::getenv("FLOOD_ADDR");
  ASSERT_NE(addr, nullptr);
  auto stub = pb::WindowsPrivilegedHelperService::NewStub(
      grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  std::mutex mu;
  std::vector<std::thread> calls;
  for (size_t i = 0; i < kFloodCalls; ++i) {
    calls.emplace_back([&] {
      grpc::ClientContext cc;
      cc.set_deadline(std::chrono::system_clock::now() + 120s);
      pb::IsTaskScheduledRequest req;
      req.set_name("flood");
      pb::IsTaskScheduledResponse resp;
      const grpc::Status st = stub->IsTaskScheduled(&cc, req, &resp);
      std::lock_guard<std::mutex> lock(mu);
      std::cout << "code=" << st.error_code() << " message=" << st.error_message() << std::endl;
    });
  }
  for (auto& t : calls) t.join();
}

// A running copy of the flood client, its answers read line by line.
class Flood {
 public:
  Flood(const std::string& client, uid_t uid, const std::string& addr) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::setenv("FLOOD_ADDR", addr.c_str(), 1);
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      const char* argv[] = {"flood", "--gtest_also_run_disabled_tests",
                            "--gtest_filter=FloodClient.DISABLED_Flood", nullptr};
      ::execv(client.c_str(), const_cast<char* const*>(argv));
      ::_exit(3);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
  }
  ~Flood() {
    if (out_ != nullptr) ::fclose(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The next answer, or nothing once the client has ended.
  std::optional<std::string> Next() {
    char line[512];
    while (out_ != nullptr && std::fgets(line, sizeof line, out_) != nullptr) {
      std::string s = line;
      if (s.rfind("code=", 0) != 0) continue;  // the test framework's own lines
      if (!s.empty() && s.back() == '\n') s.pop_back();
      return s;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// Counts the lines of a file a held tool appends to when it starts.
size_t Lines(const std::string& path) {
  const std::string text = ReadFile(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class FairShare : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    client_ = dir_ / "client";
    std::filesystem::copy_file("/proc/self/exe", client_);
    ASSERT_EQ(::chmod(client_.c_str(), 0755), 0);
    // schtasks is held until the test releases it: the flood's operations stay running.
    WriteFile(fakes_.bin_dir() + "/schtasks",
              "#!/bin/sh\necho started >> '" + started_ + "'\nwhile [ ! -e '" + release_ +
                  "' ] && [ -d '" + dir_.path() +
                  "' ]; do sleep 0.05; done\necho 'TaskName: \\other'\n",
              0755);
    fakes_.Add("net");
    fakes_.Add("sc");
    helper_ = std::make_unique<HelperProcess>(
        HelperProcess::Options{.args = {}, .env = {{"PATH", fakes_.SearchPath()}}, .prefix = ""});
  }

  // Whatever happened, the held tools end: none may outlive the test.
  void TearDown() override {
    if (helper_) WriteFile(release_, "");
  }

  TempDir dir_;
  std::string client_;
  std::string started_ = dir_ / "started";
  std::string release_ = dir_ / "release";
  FakeTools fakes_;
  std::unique_ptr<HelperProcess> helper_;
};

TEST_F(FairShare, FloodingUserGetsItsShareRootIsServedAtOnce) {
  Flood flood(client_, kNobody, helper_->tcp_addr());
  // Each user runs at most 8 operations and has at most 16 waiting; the rest of a flood is
  // refused at once, with our text: no call of the crowd meets a server out of threads.
  constexpr size_t kPlaced = 8 + 16;
  std::vector<std::string> refusals;
  while (refusals.size() < kFloodCalls - kPlaced) {
    const auto a = flood.Next();
    if (!a) break;
    refusals.push_back(*a);
  }
  if (refusals.empty() && Lines(started_) == 0) GTEST_SKIP() << "the flood client could not run";
  ASSERT_EQ(refusals.size(), kFloodCalls - kPlaced);
  for (const auto& a : refusals) EXPECT_EQ(a, kTooMany);
  for (int i = 0; i < 1000 && Lines(started_) < 8; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Lines(started_), 8u);

  // Root, over the pipe's socket, is served while the flood's operations still run.
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 60s);
  pb::EnsureWiredAutoConfigServiceResponse resp;
  const grpc::Status st = helper_->PipeStub()->EnsureWiredAutoConfigService(
      &cc, pb::EnsureWiredAutoConfigServiceRequest(), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::OK) << st.error_message();
  EXPECT_EQ(fakes_.CallCount("net"), 1u);
  EXPECT_EQ(Lines(started_), 8u);

  // Released, the calls that held a place are answered: none was lost.
  WriteFile(release_, "");
  size_t ok = 0;
  while (const auto a = flood.Next()) {
    EXPECT_EQ(*a, "code=0 message=");
    ++ok;
  }
  EXPECT_EQ(ok, kPlaced);
  EXPECT_EQ(Lines(started_), kPlaced);
}

}  // namespace
}  // namespace halvorn::testing
