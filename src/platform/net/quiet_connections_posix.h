#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <unordered_map>

#include "platform/net/caller_posix.h"
#include "platform/posix/unique_fd_posix.h"

namespace halvorn::platform::posix {

// Accepted connections that have not sent a byte yet. They wait here, each costing a descriptor
// and its caller, rather than in the server, which gives every connection its transport and
// buffers at once and keeps part of that for good: a crowd of idle connections then leaves no
// memory behind. A connection goes on once its first bytes arrive; one that hangs up first, or
// says nothing for `quiet_limit` (gRPC's own handshake limit by default), is closed.
class QuietConnections {
 public:
  using Ready = std::function<void(UniqueFd conn, PeerCaller caller)>;
  static constexpr std::chrono::milliseconds kQuietLimit{120'000};

  explicit QuietConnections(std::chrono::milliseconds quiet_limit = kQuietLimit);
  ~QuietConnections();
  QuietConnections(const QuietConnections&) = delete;
  QuietConnections& operator=(const QuietConnections&) = delete;

  // Readable (for poll) when a waiting connection has something to say; -1 when the system
  // gave no epoll instance, and connections then go on at once.
  int fd() const { return epoll_.get(); }
  // Milliseconds until the oldest connection has waited too long; -1 when none waits.
  int MsToNextLimit() const;

  // Takes `conn`; hands it to `ready` at once when it cannot be watched.
  void Add(UniqueFd conn, PeerCaller caller, const Ready& ready);
  // Hands every connection that has spoken to `ready`, and closes the ones that hung up or
  // waited too long.
  void Settle(const Ready& ready);
  // Closes every waiting connection.
  void Clear();

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    UniqueFd conn;
    PeerCaller caller;
    uint64_t seq;
  };
  struct Limit {
    Clock::time_point at;
    int fd;
    uint64_t seq;
  };

  void Drop(int fd);
  void ExpireQuiet();

  const std::chrono::milliseconds quiet_limit_;
  UniqueFd epoll_;
  std::unordered_map<int, Waiting> waiting_;
  // In order of arrival, so also of their limits; entries of connections gone since are skipped.
  std::deque<Limit> limits_;
  uint64_t next_seq_ = 1;
};

}  // namespace halvorn::platform::posix
