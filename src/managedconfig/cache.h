#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "managedconfig/config.h"

namespace halvorn::managedconfig {

// Lifetime of a snapshot; at exactly this age it counts as expired.
inline constexpr std::chrono::nanoseconds cacheTTL = std::chrono::seconds(60);

// A policy snapshot reused until it expires. The lock is held across a reload, so callers that
// arrive during one wait for it and share its result. Whatever the loader answers is cached,
// the empty policy after a failure included.
class Cache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;  // monotonic
  using Loader = std::function<Config()>;

  Cache(Clock now, Loader load) : now_(std::move(now)), load_(std::move(load)) {}

  Config Get();

 private:
  const Clock now_;
  const Loader load_;
  std::mutex cacheMu_;
  Config cached_;                      // guarded by cacheMu_
  std::optional<TimePoint> cachedAt_;  // guarded by cacheMu_; empty: never loaded
};

}  // namespace halvorn::managedconfig
