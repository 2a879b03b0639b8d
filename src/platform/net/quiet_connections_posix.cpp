/*
 * Parks accepted connections in an epoll set until they speak, hang up or run out of time. Add
 * files each watched one in `waiting_` by descriptor and queues its deadline in `limits_`; Settle
 * passes the speakers to `ready`, then drops those past their deadline. No lock guards this state,
 * so calls must not overlap.
 */
#include "platform/net/quiet_connections_posix.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

namespace halvorn::platform::posix {

QuietConnections::QuietConnections(std::chrono::milliseconds quiet_limit)
    : quiet_limit_(quiet_limit), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

QuietConnections::~QuietConnections() = default;

int QuietConnections::MsToNextLimit() const {
  if (limits_.empty()) return -1;
  // Rounded up: 0.4 ms left gives 1, so a poll does not wake just before the limit and spin.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(limits_.front().at - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void QuietConnections::Add(UniqueFd conn, PeerCaller caller, const Ready& ready) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = conn.get();
  if (epoll_.get() < 0 || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, conn.get(), &ev) != 0) {
    return ready(std::move(conn), std::move(caller));
  }
  const int fd = conn.get();
  const uint64_t seq = next_seq_++;
  waiting_.insert_or_assign(fd, Waiting{std::move(conn), std::move(caller), seq});
  limits_.push_back(Limit{Clock::now() + quiet_limit_, fd, seq});
}

void QuietConnections::Settle(const Ready& ready) {
  epoll_event events[64];
  int n = 0;
  do {
    n = ::epoll_wait(epoll_.get(), events, 64, 0);
    for (int i = 0; i < n; ++i) {
      const auto it = waiting_.find(events[i].data.fd);
      if (it == waiting_.end()) continue;
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->first, nullptr);
      // Readable also means hung up: only bytes waiting to be read make a caller worth serving.
      char byte;
      const ssize_t got = ::recv(it->first, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      Waiting w = std::move(it->second);
      // Erased before `ready` runs, so the table keeps no entry for a descriptor handed away; with
      // no bytes, `w` closes it here.
      waiting_.erase(it);
      if (got > 0) ready(std::move(w.conn), std::move(w.caller));
    }
  } while (n == 64);
  ExpireQuiet();
}

void QuietConnections::ExpireQuiet() {
  const auto now = Clock::now();
  while (!limits_.empty() && limits_.front().at <= now) {
    const Limit l = limits_.front();
    limits_.pop_front();
    const auto it = waiting_.find(l.fd);
    // Descriptor numbers are reused: if fd 7 with seq 1 has left and a new fd 7 has seq 2, the old
    // limit {7, 1} must not close the newcomer.
    if (it != waiting_.end() && it->second.seq == l.seq) Drop(l.fd);
  }
  // A crowd that came and went leaves no table behind.
  if (waiting_.empty()) {
    limits_.clear();
    if (waiting_.bucket_count() > 64) {
      limits_.shrink_to_fit();
      decltype(waiting_)().swap(waiting_);
    }
  }
}

void QuietConnections::Drop(int fd) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  waiting_.erase(fd);
}

void QuietConnections::Clear() {
  waiting_.clear();
  limits_.clear();
}

}  // namespace halvorn::platform::posix
