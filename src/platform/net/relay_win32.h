#pragma once

// Byte relays between an accepted connection (pipe or socket) and a loopback connection to the
// gRPC server: grpc++ on Windows can adopt neither a pipe handle nor a socket.
#include <winsock2.h>
//
#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/caller.h"
#include "common/error.h"
#include "platform/net/relay_stream_win32.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform::win32 {

// Relays still alive at once in one group, at most. Any local user may open connections, and
// each relay holds two connections (and, while bytes flow, up to 128 KiB of buffers); a
// connection beyond the cap is reset at once. A client of the helper keeps one or two connections
// open, so the cap is far above any legitimate use.
constexpr int kMaxLiveRelays = 1024;
// TCP relays one user may hold at once: any local user may open connections to the port, and
// one user's thousand must not lock the others out. Callers the system does not name share one
// such share.
constexpr int kMaxTcpRelaysPerUser = 64;
// Threads pumping every relay of a group, however many there are.
constexpr int kRelayThreads = 2;

// Pumps bytes both ways between two streams, all relays of the group on one I/O completion port
// served by kRelayThreads threads. A half-close is passed on where the other side has one; a
// pipe, which has none, ends the relay once either side has finished. Destruction aborts the
// relays still running, resetting their socket connections, and waits for them.
class RelayGroup {
 public:
  // `max_per_user` (0: none) caps the relays of one caller's user.
  explicit RelayGroup(int max_live = kMaxLiveRelays, int max_per_user = 0);
  ~RelayGroup();
  RelayGroup(const RelayGroup&) = delete;
  RelayGroup& operator=(const RelayGroup&) = delete;

  // Relays `client` to a fresh loopback connection to `port` (recorded, with `caller`, as the
  // relay's own until the relay ends); a connection that cannot be made closes `client`, and so
  // does one beyond its user's share.
  void Start(std::unique_ptr<Stream> client, uint16_t port, std::optional<Caller> caller);
  // Relays two connected streams.
  void Start(std::unique_ptr<Stream> a, std::unique_ptr<Stream> b);
  // Relays still running.
  int Live() const;
  // Relay buffers held at the moment: an idle relay between sockets holds none.
  int Buffers() const;

 private:
  struct Relay;
  // Takes the relay into the group and starts it; false (nothing started) when the group is
  // full, closing or without its threads.
  bool Admit(const std::shared_ptr<Relay>& relay);
  bool StartThreads();  // under mu_
  void Pump();
  void Finish(Relay& relay);

  const int max_live_;
  const int max_per_user_;
  mutable std::mutex mu_;
  std::map<std::string, int> per_user_;  // live relays of each user, with a per-user cap
  std::condition_variable cv_;
  bool closing_ = false;
  std::list<std::shared_ptr<Relay>> live_;
  UniqueHandle port_;  // the completion port, made with the threads on first use
  std::vector<std::thread> threads_;
};

}  // namespace halvorn::platform::win32
