#include "server/call_limit.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

namespace halvorn::server {

const char kTooManyCalls[] = "too many calls in progress, try again later";

namespace {

// How often a waiting call looks whether its caller has given up.
constexpr auto kCallerCheck = std::chrono::milliseconds(50);

class Turns {
 public:
  Turns(int max_running, int max_waiting) : max_running_(max_running), max_waiting_(max_waiting) {}

  // Waits for a turn: OK once the call may run, RESOURCE_EXHAUSTED when the line is full, or the
  // context's error when the caller gives up first.
  grpc::Status Take(const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    if (running_ < max_running_ && line_.empty()) {
      ++running_;
      return grpc::Status::OK;
    }
    if (static_cast<int>(line_.size()) >= max_waiting_) {
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kTooManyCalls);
    }
    const auto me = line_.insert(line_.end(), false);
    while (!cv_.wait_for(lock, kCallerCheck, [&] { return *me; })) {
      if (auto err = ctx.Err()) {
        line_.erase(me);
        const bool expired = err->Text() == DeadlineExceededError().Text();
        return grpc::Status(
            expired ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
            err->Text());
      }
    }
    line_.erase(me);
    return grpc::Status::OK;
  }

  // Ends a turn, handing it to the first in line.
  void Give() {
    std::lock_guard<std::mutex> lock(mu_);
    for (bool& admitted : line_) {
      if (!admitted) {
        admitted = true;  // the turn passes on: running stays as it is
        cv_.notify_all();
        return;
      }
    }
    --running_;
  }

 private:
  const int max_running_;
  const int max_waiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::list<bool> line_;  // waiting calls, first come first; true once given a turn
};

}  // namespace

rpc::UnaryInterceptor LimitCalls(rpc::UnaryInterceptor inner, int max_running, int max_waiting) {
  auto turns = std::make_shared<Turns>(max_running, max_waiting);
  return [turns, inner = std::move(inner)](rpc::CallContext& ctx, const rpc::Message& req,
                                           const rpc::UnaryServerInfo& info,
                                           const rpc::UnaryHandler& next, rpc::Message* resp) {
    if (auto st = turns->Take(ctx); !st.ok()) return st;
    struct Release {
      Turns& t;
      ~Release() { t.Give(); }
    } release{*turns};
    return inner ? inner(ctx, req, info, next, resp) : next(ctx, req, resp);
  };
}

}  // namespace halvorn::server
