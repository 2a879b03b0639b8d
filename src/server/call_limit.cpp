/*
 * Decides whether a call runs at once, waits in its caller's line or is refused. SharedAdmission
 * passes the connection gate first and then asks CallShares, whose counters, caller table and ring
 * of waiting callers share one mutex. A call that got a place, at once or later, must give it back
 * with Done, which hands free places to waiting calls; one still in line can be withdrawn instead.
 */
#include "server/call_limit.h"

#include <algorithm>
#include <memory>

#include "common/caller.h"
#include "server/connection_gate.h"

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
  // With the default limits, a lone unprivileged caller has 8 calls running and 16 waiting, and
  // its 25th is refused.
  if (static_cast<int>(s.line.size()) >= limits_.waiting_per_caller ||
      (!s.privileged && waiting_unprivileged_ >= limits_.max_waiting_unprivileged)) {
    // Drops the entry that try_emplace may just have made, so refused calls do not grow the table.
    ForgetIfIdle(it);
    return Entry::kRefused;
  }
  *ticket = next_ticket_++;
  // The ring holds each waiting caller once, however long its line is.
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
  // A waiting call held no place, so nobody else can be admitted by its leaving.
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
    // Admit removes no table entries, so `it` stays valid; the idle check comes after it because
    // this caller's own next call may just have started.
    woken = Admit();
    ForgetIfIdle(it);
  }
  // Run after the lock is released, since a woken call may come back to this object and the mutex
  // is not recursive.
  for (auto& wake : woken) wake();
}

bool CallShares::MayRun(const CallerState& s) const {
  // By default unprivileged callers share 16 - 4 = 12 places, and the other four stay open to
  // privileged ones.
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
  // Each grant restarts the search at the front, so a caller passed over at its own limit keeps
  // its turn. The loop ends when a full round admits nobody or no place is left.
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
      // Erased only after its key has been copied to the back; adding to a list leaves `r` valid.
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

// The share a call counts against: its caller's account, as the gate put it into the context; calls
// whose caller nobody could name share one unprivileged place.
Share ShareOf(const rpc::CallContext& ctx) {
  const Caller* caller = ctx.caller();
  if (caller == nullptr) return {};
  return Share{caller->account, caller->privileged};
}

}  // namespace

std::optional<grpc::Status> SharedAdmission::Enter(rpc::CallContext& ctx,
                                                   std::function<void()> start, Ticket* ticket) {
  // Must precede ShareOf, which reads the caller that the gate puts into the context.
  if (auto refused = AdmitConnection(ctx)) return refused;
  switch (shares_.Enter(ShareOf(ctx), start, ticket)) {
    case CallShares::Entry::kRun:
      start();
      return std::nullopt;
    case CallShares::Entry::kWait:
      return std::nullopt;
    case CallShares::Entry::kRefused:
      break;
  }
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kTooManyCalls);
}

bool SharedAdmission::Withdraw(const rpc::CallContext& ctx, Ticket ticket) {
  // Tickets count from 1, so 0 marks a call that never waited.
  return ticket != 0 && shares_.Leave(ShareOf(ctx), ticket);
}

void SharedAdmission::Done(const rpc::CallContext& ctx) {
  shares_.Done(ShareOf(ctx));
}

}  // namespace halvorn::server
