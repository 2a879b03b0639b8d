#pragma once

#include "rpc/interceptor.h"

namespace halvorn::server {

// Operations that run at once, and calls that may wait for a turn beyond them. A flood of calls
// from any local user costs a bounded number of threads and cannot keep everyone else waiting for
// long: beyond both limits a call is refused at once. With gRPC's own dozen and a half threads,
// the helper stays within 64 threads however many calls arrive.
inline constexpr int kMaxRunningCalls = 16;
inline constexpr int kMaxWaitingCalls = 24;

// "too many calls in progress, try again later": the refusal beyond both limits.
extern const char kTooManyCalls[];

// `inner` (may be empty) run within the limits. A waiting call keeps its place in line until its
// caller gives up; the first to wait is the first to run. Beyond both limits the call is answered
// RESOURCE_EXHAUSTED at once.
rpc::UnaryInterceptor LimitCalls(rpc::UnaryInterceptor inner, int max_running = kMaxRunningCalls,
                                 int max_waiting = kMaxWaitingCalls);

}  // namespace halvorn::server
