#pragma once

// The ends of a relayed byte stream: a pipe or a socket, and the sockets the relay makes.
#include <winsock2.h>
//
#include <windows.h>

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "platform/win32/unique_handle_win32.h"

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

}  // namespace halvorn::platform::win32
