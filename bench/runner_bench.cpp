// Cost of runCmd over the operating system's own spawn: the same trivial program started and
// waited for, first with a bare posix_spawn + waitpid, then through runCmd.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benches.h"
#include "common/context.h"
#include "handler/runners.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 20;
constexpr int kRounds = 15;
constexpr int kRunsPerRound = 20;

std::string FindTrue() {
  for (const char* p : {"/usr/bin/true", "/bin/true"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

void BareSpawn(const std::string& path) {
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
}

template <class F>
double MicrosPerRun(F run) {
  const auto start = Clock::now();
  for (int i = 0; i < kRunsPerRound; ++i) run();
  const std::chrono::duration<double, std::micro> d = Clock::now() - start;
  return d.count() / kRunsPerRound;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

void RunRunnerBench() {
  const std::string path = FindTrue();
  if (path.empty()) {
    std::printf("runner: no 'true' program found, skipped\n");
    return;
  }
  halvorn::CancelContext ctx;
  const auto bare = [&] { BareSpawn(path); };
  // By name, as the handler runs its tools: the PATH search is part of the cost.
  const auto run = [&] {
    if (halvorn::handler::runCmd(ctx, "true", {}).error) std::abort();
  };
  for (int i = 0; i < kWarmup; ++i) {
    bare();
    run();
  }
  // Rounds alternate so that drift in the machine's load hits both sides alike.
  std::vector<double> bare_us, run_us, ratios;
  for (int r = 0; r < kRounds; ++r) {
    bare_us.push_back(MicrosPerRun(bare));
    run_us.push_back(MicrosPerRun(run));
    ratios.push_back(run_us.back() / bare_us.back());
  }
  std::printf(
      "runner: bare posix_spawn %.1f us/run, runCmd %.1f us/run, ratio %.2f (median of %d "
      "rounds)\n",
      Median(bare_us), Median(run_us), Median(ratios), kRounds);
}
