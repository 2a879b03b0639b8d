// Cost of the per-call policy check with a fresh snapshot: the cache lock in Get, the guard
// lookup and the set lookups, as managedConfigInterceptor pays them on every call.
#include <grpcpp/server_context.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benches.h"
#include "managedconfig/managedconfig.h"
#include "rpc/service.h"
#include "server/guards.h"
#include "server/interceptors.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kCallsPerRound = 200000;

// The median of several rounds, in nanoseconds per call.
template <class F>
double NanosPerCall(F call) {
  for (int i = 0; i < kCallsPerRound / 10; ++i) call();
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < kCallsPerRound; ++i) call();
    const std::chrono::duration<double, std::nano> d = Clock::now() - start;
    rounds.push_back(d.count() / kCallsPerRound);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

// A machine prefix whose policy disables plugin vpn, removed at the end.
class PolicyPrefix {
 public:
  PolicyPrefix() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvorn-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    const auto key =
        std::filesystem::path(dir_) / "registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/halvorn";
    std::filesystem::create_directories(key);
    std::ofstream(key / "DisabledPlugins") << "REG_MULTI_SZ\nvpn\n";
    ::setenv("HALVORN_PREFIX", dir_.c_str(), 1);
  }
  ~PolicyPrefix() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return !dir_.empty(); }

 private:
  std::string dir_;
};

}  // namespace

void RunPolicyBench() {
  using namespace halvorn;
  PolicyPrefix prefix;
  if (!prefix.ok()) {
    std::printf("policy: no temporary folder, skipped\n");
    return;
  }
  if (!managedconfig::Get().PluginDisabled("vpn")) {  // loads the snapshot that stays fresh
    std::printf("policy: the policy did not load, skipped\n");
    return;
  }
  const std::string guarded = rpc::FullMethodName("InstallNessusAgent");
  // Every method of the service has a guard: this one is outside the table.
  const std::string unguarded = "/halvorn.bench.Other/Unguarded";
  const std::string refused = rpc::FullMethodName("InstallVpnProfile");
  volatile int sink = 0;
  const auto check = [&](const std::string& method) {
    return NanosPerCall(
        [&] { sink = sink + server::checkGuard(managedconfig::Get(), method).ok(); });
  };
  const double allowed_ns = check(guarded);
  const double unguarded_ns = check(unguarded);
  const double refused_ns = check(refused);

  // The whole interceptor on an allowed call, with a method that does nothing.
  grpc::ServerContext sc;
  rpc::CallContext ctx(&sc);
  const rpc::UnaryServerInfo info{nullptr, guarded};
  const rpc::UnaryHandler next = [](rpc::CallContext&, const rpc::Message&, rpc::Message*) {
    return grpc::Status::OK;
  };
  const rpc::pb::InstallNessusAgentRequest req;
  const double interceptor_ns = NanosPerCall(
      [&] { sink = sink + server::managedConfigInterceptor(ctx, req, info, next, nullptr).ok(); });

  std::printf(
      "policy: check per call (fresh snapshot) %.0f ns guarded+allowed, %.0f ns unguarded, "
      "%.0f ns refused; managedConfigInterceptor allowed %.0f ns\n",
      allowed_ns, unguarded_ns, refused_ns, interceptor_ns);
}
