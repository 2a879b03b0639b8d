#pragma once

// Byte relays between an accepted connection (pipe or socket) and a loopback connection to the
// gRPC server: grpc++ on Windows can adopt neither a pipe handle nor a socket.
#include <winsock2.h>
//
#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "common/caller.h"
#include "common/error.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform::win32 {

// Winsock is started once per process and never cleaned up.
MaybeError EnsureWinsock();

// A socket that child processes cannot inherit (a tool run by the helper must not keep a client
// connection open), for overlapped I/O.
Result<SOCKET> NewSocket();

// One end of a relayed byte stream. Reads and writes are overlapped, so that setting `abort`
// abandons one that is blocked.
class Stream {
 public:
  virtual ~Stream() = default;
  // Bytes read (> 0), 0 at the end of the stream, -1 on failure or once `abort` is set.
  virtual long Read(char* buf, DWORD size, HANDLE abort) = 0;
  // Writes all of `buf`; false on failure or once `abort` is set.
  virtual bool Write(const char* buf, DWORD size, HANDLE abort) = 0;
  // Ends the sending direction and keeps receiving; false when the transport has no half-close
  // (a pipe), so the whole connection must end.
  virtual bool CloseSend() = 0;
};

// A connected server end of a pipe opened with FILE_FLAG_OVERLAPPED; closed on destruction.
std::unique_ptr<Stream> PipeStream(UniqueHandle pipe);
// A connected overlapped socket; closed on destruction.
std::unique_ptr<Stream> SocketStream(SOCKET s);

// A fresh connection to 127.0.0.1:port, Nagle off; `local_port`, when given, receives the
// connection's own port.
Result<std::unique_ptr<Stream>> ConnectLoopback(uint16_t port, uint16_t* local_port = nullptr);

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

// Pumps bytes both ways between two streams, each relay on its own threads. A half-close is
// passed on where the other side has one; a pipe, which has none, ends the relay once either
// side has finished. Destruction aborts the relays still running and waits for them.
class RelayGroup {
 public:
  RelayGroup() = default;
  ~RelayGroup();
  RelayGroup(const RelayGroup&) = delete;
  RelayGroup& operator=(const RelayGroup&) = delete;

  // Relays `client` to a fresh loopback connection to `port` (made on the relay's thread and
  // recorded, with `caller`, as the relay's own until the relay ends); a connection that cannot
  // be made closes `client`.
  void Start(std::unique_ptr<Stream> client, uint16_t port, std::optional<Caller> caller);
  // Relays two connected streams.
  void Start(std::unique_ptr<Stream> a, std::unique_ptr<Stream> b);
  // Relays still running.
  int Live() const;

 private:
  struct Relay;
  void Launch(std::unique_ptr<Stream> a, std::unique_ptr<Stream> b, uint16_t port,
              std::optional<Caller> caller);
  void Finish(std::list<std::shared_ptr<Relay>>::iterator it);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::list<std::shared_ptr<Relay>> live_;
};

}  // namespace halvorn::platform::win32
