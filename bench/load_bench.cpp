// The helper under a local flood, as figures: the real halvorn-pm (Release) on a fresh prefix,
// called over TCP.
//   1. 1,000 concurrent tool-waiting calls (the `net` stand-in sleeps 2 s): wall time against the
//      tool's own time, how each call ended, peak threads and peak RSS of the helper.
//   2. 5,000 idle connections plus one probing call, twice: its latency, and the helper's RSS and
//      open descriptors before, during and after.
//   3. 200,000 calls that run no tool: RSS growth between the first 20,000 and the end.
#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benches.h"
#include "halvorn/pm/windows/v1/windows.grpc.pb.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace pb = ::halvorn::pm::windows::v1;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFloodCalls = 1000;
constexpr auto kToolTime = 2s;
constexpr int kIdleConnections = 5000;
constexpr int kQuietCalls = 200000;
constexpr int kQuietWarmup = 20000;
constexpr int kQuietThreads = 8;

// "Threads:" or "VmRSS:" (kB) of a process.
long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

long OpenDescriptors(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

int ConnectRaw(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void WriteScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// The stand-in tools of the figures in `dir`: `net` waits 2 s, `sc` answers at once.
std::string StandIns(const fs::path& dir) {
  WriteScript(dir / "net", "sleep 2");
  WriteScript(dir / "sc", "exit 0");
  return dir.string();
}

// The helper on a throw-away prefix, with the stand-ins first on PATH; stopped on destruction.
class Helper {
 public:
  Helper()
      : process_({.args = {},
                  .env = {{"PATH", StandIns(tools_.path()) + ":" + std::getenv("PATH")}},
                  .prefix = ""}) {
    // A first call, so that the figures leave out start-up.
    pb::StatusWireguardResponse resp;
    grpc::ClientContext cc;
    NewStub()->StatusWireguard(&cc, pb::StatusWireguardRequest(), &resp);
  }
  pid_t pid() const { return process_.pid(); }
  int port() const {
    const std::string addr = process_.tcp_addr();
    return std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  std::unique_ptr<pb::WindowsPrivilegedHelperService::Stub> NewStub() const {
    grpc::ChannelArguments args;
    args.SetInt("grpc.use_local_subchannel_pool", 1);  // a connection of its own
    return pb::WindowsPrivilegedHelperService::NewStub(
        grpc::CreateCustomChannel(process_.tcp_addr(), grpc::InsecureChannelCredentials(), args));
  }

 private:
  halvorn::testing::TempDir tools_;
  halvorn::testing::HelperProcess process_;
};

// Samples the helper's thread count and RSS until stopped.
class Sampler {
 public:
  explicit Sampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_threads_ = std::max(peak_threads_.load(), ProcStatus(pid, "Threads:"));
            peak_rss_kb_ = std::max(peak_rss_kb_.load(), ProcStatus(pid, "VmRSS:"));
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~Sampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long peak_threads() const { return peak_threads_; }
  long peak_rss_kb() const { return peak_rss_kb_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_threads_{0}, peak_rss_kb_{0};
  std::thread thread_;
};

void FloodOfToolCalls(const Helper& h) {
  constexpr int kChannels = 20;
  std::vector<std::unique_ptr<pb::WindowsPrivilegedHelperService::Stub>> stubs;
  for (int i = 0; i < kChannels; ++i) stubs.push_back(h.NewStub());
  struct Call {
    grpc::ClientContext cc;
    pb::EnsureWiredAutoConfigServiceRequest req;
    pb::EnsureWiredAutoConfigServiceResponse resp;
  };
  std::vector<std::unique_ptr<Call>> calls;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> outcomes;
  int done = 0;
  const long threads_before = ProcStatus(h.pid(), "Threads:");
  Sampler sampler(h.pid());
  const auto start = Clock::now();
  for (int i = 0; i < kFloodCalls; ++i) {
    calls.push_back(std::make_unique<Call>());
    Call& c = *calls.back();
    c.cc.set_deadline(std::chrono::system_clock::now() + 120s);
    stubs[i % kChannels]->async()->EnsureWiredAutoConfigService(
        &c.cc, &c.req, &c.resp, [&](grpc::Status st) {
          std::lock_guard<std::mutex> lock(mu);
          ++outcomes[st.ok() ? "OK" : std::to_string(st.error_code()) + " " + st.error_message()];
          ++done;
          cv.notify_all();
        });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done == kFloodCalls; });
  }
  const std::chrono::duration<double> wall = Clock::now() - start;
  sampler.Stop();
  std::printf(
      "flood: %d concurrent calls whose tool takes %.0f s: all %d ended in %.1f s (%.1fx the "
      "tool's time)\n",
      kFloodCalls, std::chrono::duration<double>(kToolTime).count(), done, wall.count(),
      wall / kToolTime);
  for (const auto& [what, n] : outcomes) std::printf("  %5d  %s\n", n, what.c_str());
  std::printf("  helper threads: %ld before, peak %ld; peak RSS %.1f MiB\n", threads_before,
              sampler.peak_threads(), sampler.peak_rss_kb() / 1024.0);
}

double ProbeMillis(const Helper& h) {
  auto stub = h.NewStub();
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 30s);
  pb::StatusWireguardResponse resp;
  const auto start = Clock::now();
  const grpc::Status st = stub->StatusWireguard(&cc, pb::StatusWireguardRequest(), &resp);
  const std::chrono::duration<double, std::milli> d = Clock::now() - start;
  // The stand-in answers UNIMPLEMENTED: any answer from the operation counts; a transport failure
  // does not.
  return st.error_code() == grpc::StatusCode::UNIMPLEMENTED ? d.count() : -1;
}

void IdleConnections(const Helper& h, int round) {
  const long fds_before = OpenDescriptors(h.pid());
  const long rss_before = ProcStatus(h.pid(), "VmRSS:");
  std::vector<int> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    const int fd = ConnectRaw(h.port());
    if (fd < 0) break;
    idle.push_back(fd);
  }
  // Until the helper has taken them all (or stops taking more).
  long fds_during = 0;
  for (int i = 0; i < 300; ++i) {
    fds_during = OpenDescriptors(h.pid());
    if (fds_during >= fds_before + static_cast<long>(idle.size())) break;
    std::this_thread::sleep_for(20ms);
  }
  const double probe_ms = ProbeMillis(h);
  const long rss_during = ProcStatus(h.pid(), "VmRSS:");
  for (const int fd : idle) ::close(fd);
  long fds_after = 0;
  for (int i = 0; i < 300; ++i) {
    fds_after = OpenDescriptors(h.pid());
    if (fds_after <= fds_before) break;
    std::this_thread::sleep_for(20ms);
  }
  const long rss_after = ProcStatus(h.pid(), "VmRSS:");
  std::printf("idle, round %d: %zu idle connections: a probing call answered in %.1f ms%s\n", round,
              idle.size(), probe_ms, probe_ms < 0 ? " (FAILED)" : "");
  std::printf("  helper descriptors %ld before, %ld with them, %ld after they closed\n", fds_before,
              fds_during, fds_after);
  std::printf("  helper RSS %.1f MiB before, %.1f MiB with them, %.1f MiB after\n",
              rss_before / 1024.0, rss_during / 1024.0, rss_after / 1024.0);
}

void QuietCalls(const Helper& h) {
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  long rss_warm = 0;
  std::mutex mu;
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < kQuietThreads; ++t) {
    workers.emplace_back([&] {
      auto stub = h.NewStub();
      for (int i = next++; i < kQuietCalls; i = next++) {
        grpc::ClientContext cc;
        pb::StatusWireguardResponse resp;
        const auto st = stub->StatusWireguard(&cc, pb::StatusWireguardRequest(), &resp);
        if (st.error_code() != grpc::StatusCode::UNIMPLEMENTED) ++failed;
        if (i == kQuietWarmup) {
          std::lock_guard<std::mutex> lock(mu);
          rss_warm = ProcStatus(h.pid(), "VmRSS:");
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  const std::chrono::duration<double> wall = Clock::now() - start;
  const long rss_end = ProcStatus(h.pid(), "VmRSS:");
  std::printf("quiet: %d calls without a tool in %.1f s (%.0f calls/s), %d failed\n", kQuietCalls,
              wall.count(), kQuietCalls / wall.count(), failed.load());
  std::printf("  helper RSS %.1f MiB after %d calls, %.1f MiB after %d: growth %.1f %%\n",
              rss_warm / 1024.0, kQuietWarmup, rss_end / 1024.0, kQuietCalls,
              100.0 * (rss_end - rss_warm) / rss_warm);
}

}  // namespace

void RunLoadBench() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);  // the client side holds the idle connections
  Helper h;
  FloodOfToolCalls(h);
  // Twice: memory kept after the first round for reuse shows as no growth in the second.
  IdleConnections(h, 1);
  IdleConnections(h, 2);
  QuietCalls(h);
}
