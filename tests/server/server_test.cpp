/*
 * Runs the real server in the test process and talks to it over loopback TCP and a Unix socket
 * that stands for the named pipe. The fixture points the environment at a temporary prefix and a
 * free port, starts Serve on its own thread behind a recording interceptor, and cancels and joins
 * it in teardown. Tests then compare three views of the same run: the client's status, the
 * recorded method paths and the captured log. Services that block on promises hold calls open, so
 * that shutdown and call limits can be observed at a known moment rather than by timing alone.
 */
#include "server/server.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "common/version.h"
#include "halvorn/pm/windows/v1/windows.grpc.pb.h"
#include "logger/logger.h"
#include "server/call_limit.h"
#include "support/temp_dir.h"

namespace halvorn::server {
namespace {

namespace pb = ::halvorn::pm::windows::v1;
using namespace std::chrono_literals;

// A service whose GetNessusAgentUuid blocks until released.
class SlowService : public rpc::UnimplementedWindowsPrivilegedHelperServiceServer {
 public:
  grpc::Status GetNessusAgentUuid(rpc::CallContext&, const pb::GetNessusAgentUuidRequest&,
                                  pb::GetNessusAgentUuidResponse* resp) override {
    entered.set_value();
    release.get_future().wait();
    resp->set_uuid("done");
    return grpc::Status::OK;
  }
  // A promise can be set once and its future taken once, so an instance can take one call only:
  // the handler signals entered, then sleeps until the test sets release.
  std::promise<void> entered, release;
};

class LogCapture {
 public:
  LogCapture() {
    // The sink runs on whichever thread logs, while the test reads from its own; both sides
    // therefore take mu_, and text() hands out a copy that can be searched without the lock.
    logger::InitWithSink(true, [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += s;
    });
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HALVORN_PREFIX", dir_.path().c_str(), 1);
    // Chosen anew for each test, and exported before NewListeners is called, so a test that needs
    // another port must change the variable before its next NewListeners.
    port_ = testing::FreePort();
    tcp_ = "127.0.0.1:" + std::to_string(port_);
    ::setenv("HALVORN_TCP_ADDR", tcp_.c_str(), 1);
  }
  void TearDown() override {
    // Members are destroyed in reverse order, so mu_ and seen_ would go before serving_. Waiting
    // here makes sure no interceptor still uses them. A test that failed before Start has neither
    // a context nor a valid future, hence both checks.
    if (ctx_) ctx_->Cancel();
    if (serving_.valid()) serving_.wait();
  }

  // Serves `impl` behind an interceptor that records every method it sees.
  void Start(std::shared_ptr<rpc::WindowsPrivilegedHelperServiceServer> impl) {
    auto ls = NewListeners();
    ASSERT_TRUE(ls.ok()) << ls.error().Text();
    listeners_ = ls.value();
    ctx_ = std::make_shared<CancelContext>();
    Service svc{std::move(impl), [this](rpc::CallContext& c, const rpc::Message& req,
                                        const rpc::UnaryServerInfo& info,
                                        const rpc::UnaryHandler& next, rpc::Message* resp) {
                  {
                    // The lock covers only the push and is dropped before next runs. Held any
                    // longer, one blocked handler would stop all other calls in the interceptor.
                    std::lock_guard<std::mutex> lock(mu_);
                    seen_.push_back(info.full_method);
                  }
                  return next(c, req, resp);
                }};
    // svc is copied into the task because the local one ends with Start; ctx_ and listeners_ are
    // reached through the fixture and must stay unchanged while Serve runs.
    serving_ = std::async(std::launch::async, [this, svc] { return Serve(ctx_, listeners_, svc); });
    ASSERT_TRUE(log_.text().find("halvorn-pm listening") != std::string::npos ||
                WaitLog("listening"));
  }

  bool WaitLog(const std::string& needle) {
    // At most 500 looks 10 ms apart, so about five seconds before it gives up and returns false.
    for (int i = 0; i < 500; ++i) {
      if (log_.text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  std::string PipeTarget() const { return "unix:" + dir_.path() + "/pipe/halvorn-pm"; }

  grpc::Status RawCall(const std::string& target, const std::string& path,
                       const std::string& body) {
    // The generic stub takes any path and any bytes, which lets a test send what a generated stub
    // could not: a misspelt method or a body that is no valid message.
    grpc::GenericStub stub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::Slice slice(body);
    grpc::ByteBuffer req(&slice, 1), resp;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&cc, path, grpc::StubOptions(), &req, &resp,
                   [&](grpc::Status s) { done.set_value(s); });
    // The callback and the call itself refer to locals of this function, so it must not return
    // before the status has arrived. The 10 s deadline bounds that wait.
    return done.get_future().get();
  }

  LogCapture log_;
  testing::TempDir dir_;
  int port_ = 0;
  std::string tcp_;
  Listeners listeners_;
  std::shared_ptr<CancelContext> ctx_;
  std::future<MaybeError> serving_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(ServerTest, ListeningRecordAndBothEndpointsReachTheChain) {
  Start(std::make_shared<rpc::UnimplementedWindowsPrivilegedHelperServiceServer>());
  // The log holds each backslash of the pipe name doubled, and the C++ literal doubles them once
  // more: four in the source are two in the log and one in the name.
  EXPECT_NE(
      log_.text().find("msg=\"halvorn-pm listening\" addr=\"\\\\\\\\.\\\\pipe\\\\halvorn-pm, " +
                       tcp_ + "\" version=" + std::string(Version())),
      std::string::npos)
      << log_.text();
  for (const auto& target : {tcp_, PipeTarget()}) {
    auto stub = pb::WindowsPrivilegedHelperService::NewStub(
        grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
    grpc::ClientContext cc;
    pb::InstallLanProfileResponse resp;
    const auto st = stub->InstallLanProfile(&cc, pb::InstallLanProfileRequest(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << target;
    EXPECT_EQ(st.error_message(), "method InstallLanProfile not implemented");
  }
  // Two equal entries, one per endpoint, show that both listeners lead through the same
  // interceptor.
  EXPECT_EQ(Seen(),
            std::vector<std::string>(
                2, "/halvorn.pm.windows.v1.WindowsPrivilegedHelperService/InstallLanProfile"));
}

TEST_F(ServerTest, FrameworkAnswersBadCallsBeforeAnyInterceptor) {
  Start(std::make_shared<rpc::UnimplementedWindowsPrivilegedHelperServiceServer>());
  const std::string svc = "/halvorn.pm.windows.v1.WindowsPrivilegedHelperService/";
  struct Case {
    std::string path, body;
    grpc::StatusCode code;
  };
  // The literal before "abc" is split because a hex escape swallows all hex digits after it, and
  // a, b and c are such digits. The last body is 1 + 4194304 bytes, one more than 4 MiB.
  const Case cases[] = {
      {svc + "installNessusAgent", "", grpc::StatusCode::UNIMPLEMENTED},
      {"/halvorn.pm.windows.v1.Other/InstallNessusAgent", "", grpc::StatusCode::UNIMPLEMENTED},
      {svc + "InstallNessusAgent", std::string("\x0A\x02\xC3\x28", 4), grpc::StatusCode::INTERNAL},
      {svc + "InstallNessusAgent",
       std::string("\x0A\x09"
                   "abc",
                   5),
       grpc::StatusCode::INTERNAL},
      {svc + "InstallNessusAgent", "\x0A" + std::string(4 * 1024 * 1024, 'a'),
       grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RawCall(tcp_, c.path, c.body).error_code(), c.code) << c.path;
  }
  // Must come before the next call, which does reach the interceptor and is then the single entry
  // counted at the end.
  EXPECT_TRUE(Seen().empty());
  // Unknown fields and wrong wire types are accepted and reach the method.
  EXPECT_EQ(RawCall(tcp_, svc + "IsTaskScheduled", std::string("\x08\x05\x48\x01", 4)).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(Seen().size(), 1u);
}

// Takes over fd and closes it. Reading goes on until the server hangs up (0) or two seconds pass
// without data (-1), so a server that keeps the connection open cannot block the test.
void SendGarbage(int fd) {
  const std::string junk = "GET / HTTP/1.1\r\n\r\n\x00\xff\xfe garbage garbage";
  (void)!::write(fd, junk.data(), junk.size());
  char buf[256];
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

TEST_F(ServerTest, GarbageOnEitherEndpointDoesNotWedgeTheServer) {
  Start(std::make_shared<rpc::UnimplementedWindowsPrivilegedHelperServiceServer>());
  for (int i = 0; i < 3; ++i) {
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    SendGarbage(tcp);

    int ux = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    const std::string p = dir_.path() + "/pipe/halvorn-pm";
    // copy writes no terminating zero; the zeroed structure provides it.
    p.copy(u.sun_path, p.size());
    ASSERT_EQ(::connect(ux, reinterpret_cast<sockaddr*>(&u), sizeof u), 0);
    SendGarbage(ux);
  }
  const std::string path = "/halvorn.pm.windows.v1.WindowsPrivilegedHelperService/StopWireguard";
  // A proper call on each endpoint after the three rounds: UNIMPLEMENTED is the service's own
  // answer, so it proves that the server still serves.
  EXPECT_EQ(RawCall(tcp_, path, "").error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(RawCall(PipeTarget(), path, "").error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(ServerTest, GracefulStopDeliversTheRunningCall) {
  auto slow = std::make_shared<SlowService>();
  Start(slow);
  auto stub = pb::WindowsPrivilegedHelperService::NewStub(
      grpc::CreateChannel(tcp_, grpc::InsecureChannelCredentials()));
  auto call = std::async(std::launch::async, [&] {
    grpc::ClientContext cc;
    pb::GetNessusAgentUuidResponse resp;
    const auto st = stub->GetNessusAgentUuid(&cc, pb::GetNessusAgentUuidRequest(), &resp);
    return std::make_pair(st, resp.uuid());
  });
  // Cancelling before the handler has been entered could stop the server with no call running, and
  // the test would prove nothing.
  slow->entered.get_future().wait();
  ctx_->Cancel();
  ASSERT_TRUE(WaitLog("msg=\"shutting down\""));
  // New connections are refused while the call is still running.
  std::this_thread::sleep_for(100ms);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  // Serve has to outlast the call: a timeout is the expected result, as the handler is still
  // waiting for release.
  EXPECT_EQ(serving_.wait_for(300ms), std::future_status::timeout) << "returned before the call";

  slow->release.set_value();
  const auto [st, uuid] = call.get();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(uuid, "done");
  ASSERT_EQ(serving_.wait_for(10s), std::future_status::ready);
  // An empty MaybeError means that Serve ended without an error.
  EXPECT_FALSE(serving_.get().has_value());
  EXPECT_EQ(log_.text().find("listener stopped"), std::string::npos);
}

TEST_F(ServerTest, TakenPortFailsAndFreesThePipeAgain) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto ls = NewListeners();
  ASSERT_FALSE(ls.ok());
  // The port is held by the test itself, hence its own pid in the expected text.
  EXPECT_EQ(ls.error().Text(), "listen tcp " + tcp_ +
                                   ": bind: address already in use, held by root(0) pid=" +
                                   std::to_string(::getpid()));
  ::close(fd);
  // Same port and same pipe as in the failed attempt. It succeeds only if that attempt gave back
  // the pipe. These listeners never reach Serve, so the test has to call cleanup itself.
  auto again = NewListeners();
  ASSERT_TRUE(again.ok()) << again.error().Text();
  again.value().cleanup();
}

TEST_F(ServerTest, LivePipeHolderFailsAStaleSocketDoesNot) {
  auto first = NewListeners();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ::setenv("HALVORN_TCP_ADDR", ("127.0.0.1:" + std::to_string(testing::FreePort())).c_str(), 1);
  // With a port of its own, the second set can clash with the first on the pipe alone.
  auto second = NewListeners();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(),
            "listen pipe \\\\.\\pipe\\halvorn-pm: bind: address already in use, held by "
            "root(0) pid=" +
                std::to_string(::getpid()));
  // Has to come before the bind below, which fails if a file is already at that path.
  first.value().cleanup();

  // A socket file whose owner is gone: nothing answers, so it is replaced.
  const std::string path = dir_.path() + "/pipe/halvorn-pm";
  // Bound but never listened on: closing a Unix socket leaves its file behind, which gives the
  // stale state wanted here.
  const int ux = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  path.copy(u.sun_path, path.size());
  ASSERT_EQ(::bind(ux, reinterpret_cast<sockaddr*>(&u), sizeof u), 0);
  ::close(ux);
  ASSERT_TRUE(testing::Exists(path));
  auto third = NewListeners();
  ASSERT_TRUE(third.ok()) << third.error().Text();
  third.value().cleanup();
  EXPECT_FALSE(testing::Exists(path));
}

// Holds every GetNessusAgentUuid until released, counting those that got in.
class GateService : public rpc::UnimplementedWindowsPrivilegedHelperServiceServer {
 public:
  grpc::Status GetNessusAgentUuid(rpc::CallContext&, const pb::GetNessusAgentUuidRequest&,
                                  pb::GetNessusAgentUuidResponse*) override {
    ++entered;
    released.wait();
    return grpc::Status::OK;
  }
  std::atomic<int> entered{0};
  std::promise<void> release;
  // Shared, so that many handlers can wait for one set_value. It is initialised from release and
  // must stay declared after it.
  std::shared_future<void> released = release.get_future().share();
};

// A flood of calls from one caller runs its share of operations; the next calls wait in line
// (one whose caller gives up leaves it) and the rest are refused at once with a clear text.
// Released, every call that waited is answered.
TEST_F(ServerTest, FloodOfCallsRunsBoundedWaitsInLineAndRefusesTheRest) {
  auto gate = std::make_shared<GateService>();
  Start(gate);
  auto stub = pb::WindowsPrivilegedHelperService::NewStub(
      grpc::CreateChannel(tcp_, grpc::InsecureChannelCredentials()));
  const auto call = [&](std::chrono::milliseconds timeout) {
    return std::async(std::launch::async, [&stub, timeout] {
      grpc::ClientContext cc;
      cc.set_deadline(std::chrono::system_clock::now() + timeout);
      pb::GetNessusAgentUuidResponse resp;
      return stub->GetNessusAgentUuid(&cc, pb::GetNessusAgentUuidRequest(), &resp);
    });
  };
  // The default limits; the counts below hold only while the server runs with these same values.
  const CallLimits limits;
  std::vector<std::future<grpc::Status>> answered;
  for (int i = 0; i < limits.running_per_caller; ++i) answered.push_back(call(60s));
  for (int i = 0; i < 500 && gate->entered < limits.running_per_caller; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(gate->entered, limits.running_per_caller);

  // All running places are taken, so this call can only wait until its 300 ms are over.
  const grpc::Status gave_up = call(300ms).get();
  EXPECT_EQ(gave_up.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  // The one that gave up left the line: all of it is free for these, and the rest is refused.
  constexpr int kRefused = 3;
  std::vector<std::future<grpc::Status>> more;
  for (int i = 0; i < limits.waiting_per_caller + kRefused; ++i) more.push_back(call(60s));
  int refused = 0;
  for (int i = 0; i < 1000 && refused < kRefused; ++i) {
    // Counted afresh in each pass, because a finished future stays ready and would otherwise be
    // added again. Only refused calls can finish here, as the gate is still closed.
    refused = 0;
    for (auto& m : more) refused += m.wait_for(0s) == std::future_status::ready;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(refused, kRefused);
  // Still the first batch alone: none of the waiting calls has slipped into the handler.
  EXPECT_EQ(gate->entered, limits.running_per_caller);

  gate->release.set_value();
  for (auto& m : more) answered.push_back(std::move(m));
  int ok = 0;
  for (auto& a : answered) {
    const grpc::Status st = a.get();
    if (st.ok()) {
      ++ok;
      continue;
    }
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(), kTooManyCalls);
  }
  // With R running and W waiting places, R + W + 3 calls are collected here: 3 are refused and R +
  // W succeed. The call that gave up is not among them, and the entry count shows that it never
  // reached the handler.
  EXPECT_EQ(ok, limits.running_per_caller + limits.waiting_per_caller);
  EXPECT_EQ(gate->entered, limits.running_per_caller + limits.waiting_per_caller);
}

}  // namespace
}  // namespace halvorn::server
