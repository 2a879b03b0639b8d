// The snapshot cache: 60-second lifetime on a monotonic clock, one load for concurrent callers,
// failures cached like policies.
#include "managedconfig/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "managedconfig/load.h"
#include "managedconfig/policy_prefix.h"

namespace halvorn::testing {
namespace {

using managedconfig::Cache;
using managedconfig::Config;
using namespace std::chrono_literals;

struct FakeClock {
  std::atomic<Cache::TimePoint> now{Cache::TimePoint(1000s)};
  Cache::Clock fn() {
    return [this] { return now.load(); };
  }
  void Advance(std::chrono::nanoseconds d) { now.store(now.load() + d); }
};

TEST(Cache, ExpiresAtExactlySixtySeconds) {
  FakeClock clock;
  int loads = 0;
  Cache cache(clock.fn(), [&] {
    ++loads;
    return managedconfig::New({"p" + std::to_string(loads)}, {});
  });
  struct Step {
    std::chrono::nanoseconds advance;
    int loads;  // after the Get
  };
  const Step steps[] = {
      {0s, 1},           // first Get loads
      {0s, 1},           //
      {59s, 1},          // 59 s
      {999999999ns, 1},  // 1 ns before expiry
      {1ns, 2},          // exactly 60 s: expired
      {60s - 1ns, 2},    // 60 s after the reload, less 1 ns
      {1ns, 3},          //
      {10min, 4},        // long after
  };
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    const Config cfg = cache.Get();
    EXPECT_EQ(loads, s.loads);
    EXPECT_TRUE(cfg.PluginDisabled("p" + std::to_string(s.loads)));
  }
}

TEST(Cache, LifetimeStartsWhenTheLoadReturns) {
  FakeClock clock;
  int loads = 0;
  Cache cache(clock.fn(), [&] {
    ++loads;
    clock.Advance(5s);  // a slow registry read
    return Config();
  });
  cache.Get();
  clock.Advance(59s);
  cache.Get();
  EXPECT_EQ(loads, 1);  // 64 s after the load began, 59 s after it returned
  clock.Advance(1s);
  cache.Get();
  EXPECT_EQ(loads, 2);
}

TEST(Cache, ConcurrentCallersShareOneLoad) {
  FakeClock clock;
  std::atomic<int> loads{0};
  Cache cache(clock.fn(), [&] {
    ++loads;
    std::this_thread::sleep_for(100ms);  // long enough for every caller to arrive meanwhile
    return managedconfig::New({"nessus"}, {});
  });
  constexpr int kCallers = 8;
  std::vector<const Config::Set*> seen(kCallers);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kCallers) std::this_thread::yield();
      const Config cfg = cache.Get();
      seen[i] = &cfg.disabledPlugins();  // snapshots are shared: the same set for everyone
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
}

// The real registry read behind the cache: a change or a repair is seen only after expiry, and
// a broken value warns once per lifetime.
TEST(Cache, RegistryChangesAndFailuresWaitForExpiry) {
  PolicyPrefix prefix;
  const std::string key = "SOFTWARE\\Policies\\halvorn";
  prefix.SetValue(key, "DisabledPlugins", "REG_SZ\nnessus\n");
  LogCapture log;
  FakeClock clock;
  Cache cache(clock.fn(), managedconfig::load);
  const auto warnings = [&] {
    const std::string t = log.Text();
    int n = 0;
    for (size_t i = t.find("failed to read"); i != std::string::npos;
         i = t.find("failed to read", i + 1))
      ++n;
    return n;
  };

  EXPECT_FALSE(cache.Get().PluginDisabled("nessus"));
  EXPECT_EQ(warnings(), 1);
  prefix.SetValue(key, "DisabledPlugins", MultiSz({"nessus"}));  // repaired at once
  for (int i = 0; i < 59; ++i) {
    clock.Advance(1s);
    EXPECT_FALSE(cache.Get().PluginDisabled("nessus"));
  }
  EXPECT_EQ(warnings(), 1);
  clock.Advance(1s);
  EXPECT_TRUE(cache.Get().PluginDisabled("nessus"));

  // A change 10 s after a load is seen at 60 s after that load, not earlier.
  clock.Advance(10s);
  prefix.SetValue(key, "DisabledPlugins", MultiSz({"vpn"}));
  clock.Advance(50s - 1ns);
  EXPECT_TRUE(cache.Get().PluginDisabled("nessus"));
  clock.Advance(1ns);
  const Config now = cache.Get();
  EXPECT_TRUE(now.PluginDisabled("vpn"));
  EXPECT_FALSE(now.PluginDisabled("nessus"));
  EXPECT_EQ(warnings(), 1);
}

}  // namespace
}  // namespace halvorn::testing
