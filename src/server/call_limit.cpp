#include "server/call_limit.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>

#include "common/caller.h"

namespace halvorn::server {

const char kTooManyCalls[] = "too many calls in progress, try again later";

CallShares::Entry CallShares::Enter(const Share& who, std::function<void()> admitted,
                                    Ticket* ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = callers_.try_emplace(who.key).first;
  CallerState& s = it->second;
  s.privileged = who.privileged;
  // Nobody of this caller is waiting, and no freed place is ever left unused while someone who
  // may take it waits: a call that may run now jumps no line.
  if (s.line.empty() && MayRun(s)) {
    Start(s);
    return Entry::kRun;
  }
  if (static_cast<int>(s.line.size()) >= limits_.waiting_per_caller ||
      (!s.privileged && waiting_unprivileged_ >= limits_.max_waiting_unprivileged)) {
    ForgetIfIdle(it);
    return Entry::kRefused;
  }
  *ticket = next_ticket_++;
  if (s.line.empty()) ring_.push_back(who.key);
  s.line.push_back(Waiter{*ticket, std::move(admitted)});
  if (!s.privileged) ++waiting_unprivileged_;
  return Entry::kWait;
}

bool CallShares::Leave(const Share& who, Ticket ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = callers_.find(who.key);
  if (it == callers_.end()) return false;
  CallerState& s = it->second;
  const auto w = std::find_if(s.line.begin(), s.line.end(),
                              [&](const Waiter& x) { return x.ticket == ticket; });
  if (w == s.line.end()) return false;
  s.line.erase(w);
  if (!s.privileged) --waiting_unprivileged_;
  if (s.line.empty()) ring_.remove(who.key);
  ForgetIfIdle(it);
  return true;
}

void CallShares::Done(const Share& who) {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = callers_.find(who.key);
    if (it == callers_.end()) return;
    CallerState& s = it->second;
    --running_;
    --s.running;
    if (!s.privileged) --running_unprivileged_;
    woken = Admit();
    ForgetIfIdle(it);
  }
  for (auto& wake : woken) wake();
}

bool CallShares::MayRun(const CallerState& s) const {
  return running_ < limits_.max_running && s.running < limits_.running_per_caller &&
         (s.privileged || running_unprivileged_ < limits_.max_running - limits_.privileged_reserve);
}

void CallShares::Start(CallerState& s) {
  ++running_;
  ++s.running;
  if (!s.privileged) ++running_unprivileged_;
}

std::vector<std::function<void()>> CallShares::Admit() {
  std::vector<std::function<void()>> woken;
  bool admitted = true;
  while (admitted && running_ < limits_.max_running) {
    admitted = false;
    for (auto r = ring_.begin(); r != ring_.end(); ++r) {
      CallerState& s = callers_.at(*r);
      if (!MayRun(s)) continue;
      woken.push_back(std::move(s.line.front().admitted));
      s.line.pop_front();
      if (!s.privileged) --waiting_unprivileged_;
      Start(s);
      // Served: to the back of the round, if it still has calls waiting.
      if (!s.line.empty()) ring_.push_back(*r);
      ring_.erase(r);
      admitted = true;
      break;
    }
  }
  return woken;
}

void CallShares::ForgetIfIdle(std::map<std::string, CallerState>::iterator it) {
  if (it->second.running == 0 && it->second.line.empty()) callers_.erase(it);
}

namespace {

// How often a waiting call looks whether its caller has given up.
constexpr auto kCallerCheck = std::chrono::milliseconds(50);

// The share a call counts against: its caller's account, as the gate put it into the context; calls
// whose caller nobody could name share one unprivileged place.
Share shareOf(const rpc::CallContext& ctx) {
  const Caller* caller = ctx.caller();
  if (caller == nullptr) return {};
  return Share{caller->account, caller->privileged};
}

grpc::Status GaveUp(const Error& err) {
  const bool expired = err.Text() == DeadlineExceededError().Text();
  return grpc::Status(expired ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
                      err.Text());
}

// Where a waiting call learns it was admitted; shared with the admitting thread.
struct Wake {
  std::mutex mu;
  std::condition_variable cv;
  bool admitted = false;
};

// Waits for the turn of a call in line: OK once it may run, or the context's error when its caller
// gives up first.
grpc::Status AwaitTurn(CallShares& shares, const Share& who, const rpc::CallContext& ctx,
                       CallShares::Ticket ticket, Wake& wake) {
  std::unique_lock<std::mutex> lock(wake.mu);
  while (!wake.cv.wait_for(lock, kCallerCheck, [&] { return wake.admitted; })) {
    const auto err = ctx.Err();
    if (!err) continue;
    lock.unlock();
    // Admitted meanwhile: the place it was given goes back.
    if (!shares.Leave(who, ticket)) shares.Done(who);
    return GaveUp(*err);
  }
  return grpc::Status::OK;
}

}  // namespace

rpc::UnaryInterceptor LimitCalls(rpc::UnaryInterceptor inner, CallLimits limits) {
  auto shares = std::make_shared<CallShares>(limits);
  return [shares, inner = std::move(inner)](rpc::CallContext& ctx, const rpc::Message& req,
                                            const rpc::UnaryServerInfo& info,
                                            const rpc::UnaryHandler& next, rpc::Message* resp) {
    const Share who = shareOf(ctx);
    auto wake = std::make_shared<Wake>();
    CallShares::Ticket ticket = 0;
    const auto entry = shares->Enter(
        who,
        [wake] {
          {
            std::lock_guard<std::mutex> lock(wake->mu);
            wake->admitted = true;
          }
          wake->cv.notify_one();
        },
        &ticket);
    if (entry == CallShares::Entry::kRefused) {
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kTooManyCalls);
    }
    if (entry == CallShares::Entry::kWait) {
      if (auto st = AwaitTurn(*shares, who, ctx, ticket, *wake); !st.ok()) {
        return st;
      }
    }
    struct Release {
      CallShares& shares;
      const Share& who;
      ~Release() { shares.Done(who); }
    } release{*shares, who};
    return inner ? inner(ctx, req, info, next, resp) : next(ctx, req, resp);
  };
}

}  // namespace halvorn::server
