#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/admission.h"

namespace halvorn::server {

// How the running places are shared. A flood of calls from any local user costs a bounded number
// of threads and cannot keep another user, let alone an administrator, from being served.
struct CallLimits {
  int max_running = 16;         // operations that run at once, all callers together
  int privileged_reserve = 4;   // of those, places only privileged callers may take
  int running_per_caller = 8;   // operations one caller may run at once
  int waiting_per_caller = 16;  // calls one caller may have waiting for a turn
  // Calls that may wait, all unprivileged callers together: a crowd of users is refused rather
  // than queued without end.
  int max_waiting_unprivileged = 24;
};

// "too many calls in progress, try again later": the refusal beyond a caller's share.
extern const char kTooManyCalls[];

// Whose share a call counts against: the caller's user and whether it is privileged.
struct Share {
  std::string key;
  bool privileged = false;
};

// The running places and the lines of calls waiting for one. Each caller's calls wait first in
// first out; a freed place goes round robin to the next caller that may take it.
class CallShares {
 public:
  using Ticket = uint64_t;
  enum class Entry { kRun, kWait, kRefused };

  explicit CallShares(CallLimits limits) : limits_(limits) {}

  // Asks for a place. kRun: the call runs now. kWait: `admitted` is called (on the thread that
  // frees the place, outside the lock) once it may run, unless Leave(ticket) comes first.
  // kRefused: beyond the caller's share.
  Entry Enter(const Share& who, std::function<void()> admitted, Ticket* ticket);
  // Takes a waiting call out of the line; false when it was already admitted (it then holds a
  // place, to be given back with Done).
  bool Leave(const Share& who, Ticket ticket);
  // A running call ended: its place goes to the next in line.
  void Done(const Share& who);

 private:
  struct Waiter {
    Ticket ticket;
    std::function<void()> admitted;
  };
  struct CallerState {
    bool privileged = false;
    int running = 0;
    std::deque<Waiter> line;
  };

  bool MayRun(const CallerState& s) const;
  void Start(CallerState& s);
  // Hands freed places to waiting calls, round robin across callers; answers whom to wake.
  std::vector<std::function<void()>> Admit();
  // A caller idle again is forgotten, so that the table stays as small as the crowd.
  void ForgetIfIdle(std::map<std::string, CallerState>::iterator it);

  const CallLimits limits_;
  std::mutex mu_;
  std::map<std::string, CallerState> callers_;
  std::list<std::string> ring_;  // callers with calls waiting, the next to be served first
  int running_ = 0;
  int running_unprivileged_ = 0;
  int waiting_unprivileged_ = 0;
  Ticket next_ticket_ = 1;
};

// The gate, then the shares: each call is admitted on gRPC's thread, counted against its caller's
// share, and started by the shares when its turn comes. A waiting call keeps its place in line
// until its caller gives up (cancels or passes its deadline), and holds no thread meanwhile.
class SharedAdmission final : public rpc::CallAdmission {
 public:
  explicit SharedAdmission(CallLimits limits = {}) : shares_(limits) {}

  std::optional<grpc::Status> Enter(rpc::CallContext& ctx, std::function<void()> start,
                                    Ticket* ticket) override;
  bool Withdraw(const rpc::CallContext& ctx, Ticket ticket) override;
  void Done(const rpc::CallContext& ctx) override;

 private:
  CallShares shares_;
};

}  // namespace halvorn::server
