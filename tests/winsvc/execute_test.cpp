#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "common/version.h"
#include "server/server.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"
#include "winsvc/fake_dispatcher.h"
#include "winsvc/service_handler.h"

namespace halvorn::winsvc::fakes {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A server that serves until its context ends (taking `stop_time` for the graceful stop), or
// that ends on its own with `result` when `serve` is false.
struct FakeServer {
  bool serve = true;
  MaybeError result;
  milliseconds stop_time{0};
  int waits = 0;  // times start-up says it still waits, before it is ready
  std::atomic<bool> canceled{false};
  std::atomic<bool> finished{false};

  ServerFunc Func() {
    return [this](std::shared_ptr<const Context> ctx, const StartProgress& progress) -> MaybeError {
      if (serve) {
        for (int i = 0; i < waits; ++i) progress.waiting();
        progress.ready();
        ctx->Wait();
        canceled = true;
        std::this_thread::sleep_for(stop_time);
      }
      finished = true;
      return result;
    };
  }
};

TEST(Execute, StopShutdownAndPreshutdownWaitForTheGracefulStop) {
  for (const uint32_t cmd :
       {platform::kControlStop, platform::kControlShutdown, platform::kControlPreshutdown}) {
    SCOPED_TRACE(cmd);
    PlainCapture plain;
    FakeServer server;
    server.stop_time = milliseconds(200);
    handler h(server.Func());
    FakeDispatcher d(h);
    ASSERT_TRUE(d.WaitRecords(2));
    EXPECT_FALSE(server.canceled);
    d.Control(cmd);
    const auto exit = d.Exit();
    EXPECT_TRUE(server.finished) << "returned before the server had stopped";
    EXPECT_FALSE(exit.service_specific);
    EXPECT_EQ(exit.code, 0u);
    ExpectStopRecords(d.Records(), {kStarting, kRunning});
    EXPECT_TRUE(plain.Lines().empty());
    EXPECT_EQ(plain.Events(),
              (std::vector<std::string>{"2 4 service started, version " + std::string(Version()),
                                        "3 4 service stopped"}));
  }
}

// A start that waits for its port (the previous run's connections still hold it) stays
// start-pending, with a new checkpoint and a wait hint each time it says so, and is running only
// once the server is ready; the service manager would otherwise give up on it, or see it running
// before it can be reached.
TEST(Execute, StartPendingWithCheckpointsUntilReady) {
  PlainCapture plain;
  FakeServer server;
  server.waits = 3;
  handler h(server.Func());
  FakeDispatcher d(h);
  ASSERT_TRUE(d.WaitRecords(5));
  d.Control(platform::kControlStop);
  d.Exit();
  const auto pending = [](uint32_t cp) { return ServiceStatus{2, 0, cp, 3000, 0, 0, 0}; };
  const auto records = d.Records();
  ASSERT_GE(records.size(), 5u);
  EXPECT_EQ(std::vector<ServiceStatus>(records.begin(), records.begin() + 5),
            (std::vector<ServiceStatus>{kStarting, pending(1), pending(2), pending(3), kRunning}));
  EXPECT_TRUE(plain.Lines().empty());
}

// The service manager may hand over a record older than the last one reported (an interrogate that
// arrived between starting and running); echoing it would leave the service start-pending with no
// accepted controls for good. The answer is the latest record reported.
TEST(Execute, InterrogateAnswersTheLatestReportedStatus) {
  const ServiceStatus currents[] = {kStarting, kRunning, ServiceStatus{4, 5, 3, 9, 77, 0, 0}};
  for (const auto& current : currents) {
    SCOPED_TRACE(::testing::PrintToString(current));
    PlainCapture plain;
    FakeServer server;
    handler h(server.Func());
    FakeDispatcher d(h);
    ASSERT_TRUE(d.WaitRecords(2));
    d.Control(platform::kControlInterrogate, current);
    ASSERT_TRUE(d.WaitRecords(3));
    d.Control(platform::kControlStop);
    d.Exit();
    ExpectStopRecords(d.Records(), {kStarting, kRunning, kRunning});
    EXPECT_TRUE(plain.Lines().empty());
  }
}

TEST(Execute, OtherCodesAreLoggedOnceEachAndIgnored) {
  PlainCapture plain;
  FakeServer server;
  handler h(server.Func());
  FakeDispatcher d(h);
  ASSERT_TRUE(d.WaitRecords(2));
  const std::vector<uint32_t> codes = {0, 2, 3, 6, 129, 4294967295u};
  for (const uint32_t c : codes) d.Control(c);
  // The interrogate answer comes after every earlier request was handled.
  d.Control(platform::kControlInterrogate, ServiceStatus{4, 5, 42, 0, 0, 0, 0});
  ASSERT_TRUE(d.WaitRecords(3));
  EXPECT_FALSE(server.canceled);
  EXPECT_FALSE(d.Returned());

  std::vector<std::string> want;
  for (const uint32_t c : codes) {
    want.push_back("unexpected SCM command " + std::to_string(c) + " \u2014 ignoring\n");
  }
  EXPECT_EQ(plain.Lines(), want);

  d.Control(platform::kControlStop);
  const auto exit = d.Exit();
  EXPECT_EQ(exit.code, 0u);
  ExpectStopRecords(d.Records(), {kStarting, kRunning, kRunning});
}

TEST(Execute, ServerEndingOnItsOwn) {
  struct Case {
    MaybeError result;
    platform::ServiceExit want;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {Error("listen tcp 127.0.0.1:50052: bind: address already in use"),
       {true, 1},
       {"4 1 server exited with error: listen tcp 127.0.0.1:50052: bind: address already in use",
        "3 4 service stopped"}},
      {std::nullopt, {false, 0}, {"3 4 service stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result ? c.result->Text() : "success");
    PlainCapture plain;
    FakeServer server;
    server.serve = false;
    server.result = c.result;
    handler h(server.Func());
    FakeDispatcher d(h);
    const auto exit = d.Exit();
    EXPECT_EQ(exit.service_specific, c.want.service_specific);
    EXPECT_EQ(exit.code, c.want.code);
    // Never ready: the service was never running.
    EXPECT_EQ(d.Records(), (std::vector<ServiceStatus>{kStarting}));
    EXPECT_TRUE(plain.Lines().empty());
    EXPECT_EQ(plain.Events(), c.lines);
  }
}

// Windows Installer waits 30 s for a stop. While the server drains, the stop-pending checkpoint
// advances; a drain that goes on too long has the running calls' tools ended (once), after which
// the calls answer and the service stops. Here the server's drain ends only when the tools do.
TEST(Execute, LongStopReportsProgressAndEndsTheRunningTools) {
  PlainCapture plain;
  std::mutex mu;
  std::condition_variable cv;
  int ends = 0;
  StopPolicy stop;
  stop.report_every = milliseconds(10);
  stop.end_tools_after = milliseconds(200);
  stop.end_tools = [&] {
    std::lock_guard<std::mutex> lock(mu);
    ++ends;
    cv.notify_all();
  };
  handler h(
      [&](std::shared_ptr<const Context> ctx, const StartProgress& progress) -> MaybeError {
        progress.ready();
        ctx->Wait();
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return ends > 0; });  // a call whose tool runs until ended
        return std::nullopt;
      },
      stop);
  FakeDispatcher d(h);
  ASSERT_TRUE(d.WaitRecords(2));
  const auto stop_sent = std::chrono::steady_clock::now();
  d.Control(platform::kControlStop);
  const auto exit = d.Exit();
  EXPECT_GE(std::chrono::steady_clock::now() - stop_sent, stop.end_tools_after);
  EXPECT_FALSE(exit.service_specific);
  EXPECT_EQ(exit.code, 0u);
  EXPECT_EQ(ends, 1);
  const auto records = d.Records();
  ExpectStopRecords(records, {kStarting, kRunning});
  // Reported while waiting, not only once: the first report and at least one more before the
  // tools were ended.
  EXPECT_GE(records.size(), 4u);
  EXPECT_EQ(plain.Lines(),
            (std::vector<std::string>{"stop: ending the tools of calls still running\n"}));
}

namespace pb = ::halvorn::pm::windows::v1;

// Holds IsTaskScheduled until released.
class SlowHandler final : public rpc::UnimplementedWindowsPrivilegedHelperServiceServer {
 public:
  grpc::Status IsTaskScheduled(rpc::CallContext&, const pb::IsTaskScheduledRequest&,
                               pb::IsTaskScheduledResponse* resp) override {
    entered.set_value();
    release.get_future().wait();
    resp->set_scheduled(true);
    answered = true;
    return grpc::Status::OK;
  }
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> answered{false};
};

TEST(Execute, StopWhileACallRunsWaitsForItsAnswer) {
  PlainCapture plain;
  auto slow = std::make_shared<SlowHandler>();
  const std::string addr = "127.0.0.1:" + std::to_string(halvorn::testing::FreePort());
  handler h([&](std::shared_ptr<const Context> ctx, const StartProgress& progress) -> MaybeError {
    auto tcp = platform::ListenTcp(addr);
    if (!tcp.ok()) return tcp.error();
    progress.ready();
    std::shared_ptr<platform::Listener> l = std::move(tcp.value());
    server::Listeners ls{{l}, l->Addr(), [l] { l->Close(); }};
    return server::Serve(std::move(ctx), ls, server::Service{slow, nullptr});
  });
  FakeDispatcher d(h);
  ASSERT_TRUE(d.WaitRecords(2));

  auto stub = pb::WindowsPrivilegedHelperService::NewStub(
      grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  auto call = std::async(std::launch::async, [&] {
    grpc::ClientContext cc;
    cc.set_wait_for_ready(true);
    cc.set_deadline(std::chrono::system_clock::now() + seconds(30));
    pb::IsTaskScheduledRequest req;
    pb::IsTaskScheduledResponse resp;
    const auto st = stub->IsTaskScheduled(&cc, req, &resp);
    return std::make_pair(st.error_code(), resp.scheduled());
  });
  ASSERT_EQ(slow->entered.get_future().wait_for(seconds(20)), std::future_status::ready);

  d.Control(platform::kControlStop);
  ASSERT_TRUE(d.WaitRecords(3));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(d.Returned()) << "returned while a call was still running";

  slow->release.set_value();
  const auto exit = d.Exit();
  EXPECT_TRUE(slow->answered);
  EXPECT_EQ(exit.code, 0u);
  const auto [code, scheduled] = call.get();
  EXPECT_EQ(code, grpc::StatusCode::OK);
  EXPECT_TRUE(scheduled);
  ExpectStopRecords(d.Records(), {kStarting, kRunning});
  EXPECT_TRUE(plain.Lines().empty());
}

TEST(Execute, PipeHeldByAnotherProcessFailsTheService) {
  // Another helper holds the pipe of the same machine prefix.
  halvorn::testing::HelperProcess other;
  ASSERT_EQ(::setenv("HALVORN_PREFIX", other.prefix().c_str(), 1), 0);
  ASSERT_EQ(::setenv("HALVORN_TCP_ADDR",
                     ("127.0.0.1:" + std::to_string(halvorn::testing::FreePort())).c_str(), 1),
            0);
  PlainCapture plain;
  handler h(server::Run);
  FakeDispatcher d(h);
  const auto exit = d.Exit();
  EXPECT_TRUE(exit.service_specific);
  EXPECT_EQ(exit.code, 1u);
  EXPECT_EQ(d.Records(), (std::vector<ServiceStatus>{kStarting}));
  EXPECT_EQ(plain.Events(),
            (std::vector<std::string>{"4 1 server exited with error: listen pipe "
                                      "\\\\.\\pipe\\halvorn-pm: bind: address already in use, "
                                      "held by root(0) pid=" +
                                          std::to_string(other.pid()),
                                      "3 4 service stopped"}));
}

}  // namespace
}  // namespace halvorn::winsvc::fakes
