// Cost of caller identity. It is learned once per connection, at accept (sock_diag for the TCP
// peer's owner, /proc for its process, the user database for name and groups); every call then
// reads its connection's record. Measured: each step on its own, and whole calls through the real
// server and chain over one kept connection against a new connection per call.
#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "benches.h"
#include "halvorn/pm/windows/v1/windows.grpc.pb.h"
#include "handler/windows_handler.h"
#include "logger/logger.h"
#include "platform/net/caller.h"
#include "platform/net/caller_posix.h"
#include "server/audit.h"
#include "server/interceptors.h"
#include "server/server.h"

namespace {

namespace pb = ::halvorn::pm::windows::v1;
using Clock = std::chrono::steady_clock;

// Microseconds per run of `f`, the median of `rounds` rounds of `n` runs.
template <class F>
double MicrosEach(int rounds, int n, F f) {
  std::vector<double> each;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) f();
    const std::chrono::duration<double, std::micro> d = Clock::now() - start;
    each.push_back(d.count() / n);
  }
  std::sort(each.begin(), each.end());
  return each[each.size() / 2];
}

// An accepted loopback TCP connection, both ends ours; closed on destruction.
struct LoopbackPair {
  int listener = -1, client = -1, accepted = -1;
  LoopbackPair() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    accepted = ::accept(listener, nullptr, nullptr);
  }
  ~LoopbackPair() {
    for (int fd : {accepted, client, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// A loopback port free a moment ago (bound, never connected: no connection lingers on it).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

// A discarding event log: the audit trail's text is still built for every call.
class NullSource final : public halvorn::platform::EventSource {
 public:
  halvorn::MaybeError Report(const halvorn::platform::Event&) override { return std::nullopt; }
};

// The helper's server in this process, on a free loopback port and a temporary machine prefix,
// with the product's chain (the audit trail writing nowhere).
class InProcessServer {
 public:
  InProcessServer() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvorn-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    prefix_ = tmpl;
    ::setenv("HALVORN_PREFIX", prefix_.c_str(), 1);
    addr_ = "127.0.0.1:" + std::to_string(FreePort());
    ::setenv("HALVORN_TCP_ADDR", addr_.c_str(), 1);
    auto ls = halvorn::server::NewListeners();
    if (!ls.ok()) {
      error_ = ls.error().Text();
      return;
    }
    listeners_ = std::move(ls.value());
    auto trail = std::make_shared<halvorn::server::AuditTrail>(
        []() -> halvorn::Result<std::unique_ptr<halvorn::platform::EventSource>> {
          return std::unique_ptr<halvorn::platform::EventSource>(std::make_unique<NullSource>());
        });
    halvorn::server::Service service{
        std::make_shared<halvorn::handler::WindowsHandler>(),
        halvorn::rpc::ChainUnaryInterceptors({halvorn::server::debugInterceptor,
                                              halvorn::server::AuditInterceptor(trail),
                                              halvorn::server::managedConfigInterceptor})};
    serving_ =
        std::thread([this, service] { (void)halvorn::server::Serve(ctx_, listeners_, service); });
  }
  ~InProcessServer() {
    ctx_->Cancel();
    if (serving_.joinable()) serving_.join();
    if (listeners_.cleanup) listeners_.cleanup();
    std::error_code ec;
    if (!prefix_.empty()) std::filesystem::remove_all(prefix_, ec);
  }
  bool started() const { return serving_.joinable(); }
  // Why the server did not start.
  const std::string& error() const { return error_; }
  const std::string& addr() const { return addr_; }

 private:
  std::string prefix_, addr_;
  std::string error_ = "no temporary folder";
  std::shared_ptr<halvorn::CancelContext> ctx_ = std::make_shared<halvorn::CancelContext>();
  halvorn::server::Listeners listeners_;
  std::thread serving_;
};

// A stub on a connection of its own: channels otherwise share connections process-wide.
std::unique_ptr<pb::WindowsPrivilegedHelperService::Stub> OwnConnection(const std::string& addr) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return pb::WindowsPrivilegedHelperService::NewStub(
      grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args));
}

// A call through the whole chain that runs no tool: a request the handler refuses.
bool Call(pb::WindowsPrivilegedHelperService::Stub& stub) {
  grpc::ClientContext cc;
  cc.set_wait_for_ready(true);
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  pb::ImportRootCertificatesResponse resp;
  return stub.ImportRootCertificates(&cc, {}, &resp).error_code() ==
         grpc::StatusCode::INVALID_ARGUMENT;
}

}  // namespace

void RunCallerBench() {
  using namespace halvorn;
  logger::InitWithSink(false, [](std::string_view) {});

  // The steps: at accept, and per call.
  const LoopbackPair pair;
  if (pair.accepted < 0 || !platform::posix::TcpPeerCaller(pair.accepted)) {
    std::printf("caller: no loopback TCP owner could be found, skipped\n");
    return;
  }
  const double accept_us =
      MicrosEach(5, 20, [&] { (void)platform::posix::TcpPeerCaller(pair.accepted); });
  // A descriptor we hold, so that no connection of the server's can have its number.
  const auto accepted = *platform::posix::TcpPeerCaller(pair.accepted);
  const std::string peer = "fd:" + std::to_string(pair.client);
  const double first_call_us = MicrosEach(5, 20, [&] {
    platform::posix::RememberCaller(pair.client, accepted);
    (void)platform::CallerOf(peer);
  });
  volatile size_t sink = 0;
  const double per_call_ns =
      1000 * MicrosEach(7, 200000, [&] { sink = sink + platform::CallerOf(peer)->pid; });

  // Whole calls.
  const InProcessServer server;
  if (!server.started()) {
    std::printf("caller: the server could not start (%s), skipped\n", server.error().c_str());
    return;
  }
  auto kept = OwnConnection(server.addr());
  if (!Call(*kept)) {
    std::printf("caller: calls to the server failed, skipped\n");
    return;
  }
  bool all_ok = true;
  const double kept_us = MicrosEach(5, 500, [&] { all_ok = Call(*kept) && all_ok; });

  // What the audit trail costs a call's own thread: the record's text and its place in the queue
  // (the writer thread does the rest).
  double audit_us = 0;
  {
    halvorn::server::AuditTrail trail(
        []() -> halvorn::Result<std::unique_ptr<halvorn::platform::EventSource>> {
          return std::unique_ptr<halvorn::platform::EventSource>(std::make_unique<NullSource>());
        });
    pb::InstallNessusAgentRequest req;
    req.set_msi_file("C:\\Users\\alice\\Downloads\\NessusAgent-10.5.0-x64.msi");
    req.set_groups("workstations");
    req.set_key("secret");
    halvorn::rpc::CallContext ctx(nullptr);
    halvorn::Caller alice;
    alice.user = "alice(1000)";
    alice.pid = 4242;
    alice.account = "1000";
    ctx.set_caller(alice);
    audit_us = MicrosEach(5, 2000, [&] {
      trail.Record(halvorn::server::AuditEvent(
          halvorn::platform::kMsgCallRefused, ctx,
          "/halvorn.pm.windows.v1.WindowsPrivilegedHelperService/InstallNessusAgent",
          "rpc error: code = PermissionDenied desc = disabled by policy", req));
    });
  }
  const double fresh_us =
      MicrosEach(5, 40, [&] { all_ok = Call(*OwnConnection(server.addr())) && all_ok; });
  std::printf(
      "caller: identity at accept (sock_diag, user database) %.0f us; its process, looked for "
      "in /proc at the connection's first call, %.0f us; per later call, the connection's record "
      "%.0f ns; calls over one connection %.0f/s (%.0f us each), a new connection per call "
      "%.0f/s (%.0f us each); an audit record on the call's thread %.2f us%s\n",
      accept_us, first_call_us, per_call_ns, 1e6 / kept_us, kept_us, 1e6 / fresh_us, fresh_us,
      audit_us, all_ok ? "" : " [some calls failed]");
}
