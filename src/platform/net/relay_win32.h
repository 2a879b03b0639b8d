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
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform::win32 {

// Winsock is started once per process and never cleaned up.
MaybeError EnsureWinsock();

// A socket that child processes cannot inherit (a tool run by the helper must not keep a client
// connection open), for overlapped I/O.
Result<SOCKET> NewSocket();

// One end of a relayed byte stream, opened for overlapped I/O.
class Stream {
 public:
  virtual ~Stream() = default;

  // Blocking use, before the stream is relayed (a handshake, say). Setting `abort` abandons an
  // operation that is blocked.
  // Bytes read (> 0), 0 at the end of the stream, -1 on failure or once `abort` is set.
  virtual long Read(char* buf, DWORD size, HANDLE abort) = 0;
  // Writes all of `buf`; false on failure or once `abort` is set.
  virtual bool Write(const char* buf, DWORD size, HANDLE abort) = 0;

  // Ends the sending direction and keeps receiving; false when the transport has no half-close
  // (a pipe), so the whole connection must end.
  virtual bool CloseSend() = 0;

  // Used by RelayGroup once the stream is bound to its completion port.
  virtual HANDLE Handle() const = 0;
  // Starts an overlapped read or write whose completion goes to the port; false when it failed
  // at once (and nothing will be reported).
  virtual bool BeginRead(char* buf, DWORD size, OVERLAPPED* ov) = 0;
  virtual bool BeginWrite(const char* buf, DWORD size, OVERLAPPED* ov) = 0;
  // What a completed read means: bytes (> 0), 0 the end of the stream, -1 a failure, and
  // kReadAgain for an empty read that carries nothing (a pipe client's empty write).
  static constexpr long kReadAgain = -2;
  virtual long ReadDone(bool ok, DWORD bytes, DWORD err) const = 0;
  // Sockets wait for data with a zero-byte read (BeginRead with no buffer), and then take what
  // has come without waiting, so that an idle relay holds no buffer; a pipe's read waits with its
  // buffer.
  virtual bool WaitsWithoutBuffer() const { return false; }
  // The bytes already there, without waiting: as ReadDone, or kNothingYet.
  static constexpr long kNothingYet = -3;
  virtual long TakeReady(char* buf, DWORD size) {
    (void)buf;
    (void)size;
    return -1;
  }
  // Makes the close a reset rather than an orderly end, so that no TIME_WAIT stays behind on
  // our side; a pipe, which has no such thing, just closes.
  virtual void ResetOnClose() = 0;
};

// A connected server end of a pipe opened with FILE_FLAG_OVERLAPPED; closed on destruction.
std::unique_ptr<Stream> PipeStream(UniqueHandle pipe);
// A connected overlapped socket; closed on destruction.
std::unique_ptr<Stream> SocketStream(SOCKET s);

// The relay's own connection to the server, in steps: a socket bound to 127.0.0.1 on a port the
// system chooses (`local_port`, known before any connection exists); an overlapped connect to
// 127.0.0.1:port (ConnectEx), false when it failed at once; and, once that has completed, the
// update that lets shutdown work on the socket.
Result<SOCKET> BoundLoopbackSocket(uint16_t* local_port);
bool BeginConnectLoopback(SOCKET s, uint16_t port, OVERLAPPED* ov);
void ConnectLoopbackDone(SOCKET s);

// While alive, marks the loopback connection from 127.0.0.1:`local_port` as one of the relay's
// own (platform::FromOwnRelay) and names the caller it relays (platform::CallerOf; absent:
// unknown).
class RelayPortRecord {
 public:
  RelayPortRecord(uint16_t local_port, std::optional<Caller> caller);
  ~RelayPortRecord();
  RelayPortRecord(const RelayPortRecord&) = delete;
  RelayPortRecord& operator=(const RelayPortRecord&) = delete;

 private:
  struct Entry;
  std::unique_ptr<Entry> entry_;
};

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
