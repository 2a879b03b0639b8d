// The two kinds of relayed stream, a pipe and a socket, and the sockets the relay makes.
#include "platform/net/relay_stream_win32.h"

#include <mswsock.h>
#include <ws2tcpip.h>

#include <string>
#include <utility>

#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/unique_socket_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform::win32 {
namespace {

// One OVERLAPPED for blocking use, with its own event made on first use (a relayed stream never
// needs one).
class Op {
 public:
  OVERLAPPED* Begin() {
    if (!event_.valid()) event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_.valid()) return nullptr;
    ov_ = {};
    ov_.hEvent = event_.get();
    ::ResetEvent(event_.get());
    return &ov_;
  }
  // Waits until the operation started on `h` completes, or cancels it once `abort` is set; the
  // buffer belongs to us again only after the cancellation itself has completed.
  template <class Result>
  bool Await(HANDLE h, HANDLE abort, Result result) {
    const HANDLE events[2] = {ov_.hEvent, abort};
    if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
      ::CancelIoEx(h, &ov_);
      result(&ov_, TRUE);
      return false;
    }
    return result(&ov_, FALSE);
  }

 private:
  UniqueHandle event_;
  OVERLAPPED ov_{};
};

// A pipe that ended: the client closing its end is the end of the stream, not a failure.
bool PipeEnded(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED;
}

// The blocking writes of both kinds of stream, over their overlapped operations.
class OverlappedStream : public Stream {
 public:
  bool Write(const char* buf, DWORD size, HANDLE abort) final {
    while (size > 0) {
      OVERLAPPED* ov = wr_.Begin();
      if (ov == nullptr || !BeginWrite(buf, size, ov)) return false;
      DWORD n = 0;
      if (!wr_.Await(Handle(), abort,
                     [&](OVERLAPPED* o, BOOL wait) { return Outcome(o, &n, wait); }) ||
          n == 0) {
        return false;
      }
      buf += n;
      size -= n;
    }
    return true;
  }

 protected:
  // The outcome of an operation started on this stream, waiting for it when `wait` is set.
  virtual bool Outcome(OVERLAPPED* ov, DWORD* n, BOOL wait) = 0;

  Op rd_, wr_;
};

class PipeStreamImpl final : public OverlappedStream {
 public:
  explicit PipeStreamImpl(UniqueHandle h) : h_(std::move(h)) {}

  long Read(char* buf, DWORD size, HANDLE abort) override {
    for (;;) {
      OVERLAPPED* ov = rd_.Begin();
      if (ov == nullptr) return -1;
      if (!BeginRead(buf, size, ov)) return PipeEnded(::GetLastError()) ? 0 : -1;
      DWORD n = 0;
      const bool ok = rd_.Await(h_.get(), abort,
                                [&](OVERLAPPED* o, BOOL wait) { return Outcome(o, &n, wait); });
      const long got = ReadDone(ok, n, ok ? ERROR_SUCCESS : ::GetLastError());
      if (::WaitForSingleObject(abort, 0) == WAIT_OBJECT_0) return -1;
      if (got != kReadAgain) return got;
    }
  }

  // A pipe cannot end one direction alone. Closing the handle, once the relay has ended, still
  // lets the client read what was written before it and then see the end of the stream.
  bool CloseSend() override { return false; }

  HANDLE Handle() const override { return h_.get(); }

  bool BeginRead(char* buf, DWORD size, OVERLAPPED* ov) override {
    return ::ReadFile(h_.get(), buf, size, nullptr, ov) || ::GetLastError() == ERROR_IO_PENDING;
  }

  bool BeginWrite(const char* buf, DWORD size, OVERLAPPED* ov) override {
    return ::WriteFile(h_.get(), buf, size, nullptr, ov) || ::GetLastError() == ERROR_IO_PENDING;
  }

  long ReadDone(bool ok, DWORD bytes, DWORD err) const override {
    if (!ok) return PipeEnded(err) ? 0 : -1;
    return bytes > 0 ? static_cast<long>(bytes) : kReadAgain;  // an empty write by the client
  }

  void ResetOnClose() override {}

 private:
  bool Outcome(OVERLAPPED* ov, DWORD* n, BOOL wait) override {
    return ::GetOverlappedResult(h_.get(), ov, n, wait) != FALSE;
  }

  UniqueHandle h_;
};

class SocketStreamImpl final : public OverlappedStream {
 public:
  explicit SocketStreamImpl(UniqueSocket s) : s_(std::move(s)) {}

  long Read(char* buf, DWORD size, HANDLE abort) override {
    OVERLAPPED* ov = rd_.Begin();
    if (ov == nullptr || !BeginRead(buf, size, ov)) return -1;
    DWORD n = 0;
    if (!rd_.Await(Handle(), abort,
                   [&](OVERLAPPED* o, BOOL wait) { return Outcome(o, &n, wait); })) {
      return -1;
    }
    return static_cast<long>(n);  // 0: the peer's orderly close
  }

  bool CloseSend() override { return ::shutdown(s_.get(), SD_SEND) == 0; }

  HANDLE Handle() const override { return reinterpret_cast<HANDLE>(s_.get()); }

  bool BeginRead(char* buf, DWORD size, OVERLAPPED* ov) override {
    WSABUF b{size, buf};
    DWORD flags = 0;
    return ::WSARecv(s_.get(), &b, 1, nullptr, &flags, ov, nullptr) == 0 ||
           ::WSAGetLastError() == WSA_IO_PENDING;
  }

  bool BeginWrite(const char* buf, DWORD size, OVERLAPPED* ov) override {
    WSABUF b{size, const_cast<char*>(buf)};
    return ::WSASend(s_.get(), &b, 1, nullptr, 0, ov, nullptr) == 0 ||
           ::WSAGetLastError() == WSA_IO_PENDING;
  }

  long ReadDone(bool ok, DWORD bytes, DWORD) const override {
    return ok ? static_cast<long>(bytes) : -1;  // 0: the peer's orderly close
  }

  bool WaitsWithoutBuffer() const override { return true; }

  long TakeReady(char* buf, DWORD size) override {
    // Readable means a receive returns at once: bytes, the orderly close (0) or the failure.
    WSAPOLLFD p{s_.get(), POLLRDNORM, 0};
    const int ready = ::WSAPoll(&p, 1, 0);
    if (ready < 0) return -1;
    if (ready == 0) return kNothingYet;
    const int n = ::recv(s_.get(), buf, static_cast<int>(size), 0);
    return n >= 0 ? n : -1;
  }

  void ResetOnClose() override {
    const linger reset{1, 0};
    ::setsockopt(s_.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                 sizeof reset);
  }

 private:
  bool Outcome(OVERLAPPED* ov, DWORD* n, BOOL wait) override {
    DWORD flags = 0;
    return ::WSAGetOverlappedResult(s_.get(), ov, n, wait, &flags) != FALSE;
  }

  UniqueSocket s_;  // closed before the events its operations signal (the base's, destroyed last)
};

void SetNoDelay(SOCKET s) {
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace

MaybeError EnsureWinsock() {
  static const int rc = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return WinError("start winsock", static_cast<DWORD>(rc));
  return std::nullopt;
}

Result<SOCKET> NewSocket() {
  if (auto err = EnsureWinsock()) return *err;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    // Systems without WSA_FLAG_NO_HANDLE_INHERIT: clear the flag right after.
    s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
  }
  if (s == INVALID_SOCKET) return WinError("socket", static_cast<DWORD>(::WSAGetLastError()));
  return s;
}

std::unique_ptr<Stream> PipeStream(UniqueHandle pipe) {
  return std::make_unique<PipeStreamImpl>(std::move(pipe));
}

std::unique_ptr<Stream> SocketStream(SOCKET s) {
  UniqueSocket owned(s);
  SetNoDelay(owned.get());
  return std::make_unique<SocketStreamImpl>(std::move(owned));
}

Result<SOCKET> BoundLoopbackSocket(uint16_t* local_port) {
  auto made = NewSocket();
  if (!made.ok()) return made.error();
  UniqueSocket s(made.value());
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof self;
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&self), &len) != 0) {
    return WinError("bind 127.0.0.1", static_cast<DWORD>(::WSAGetLastError()));
  }
  *local_port = ntohs(self.sin_port);
  return s.release();
}

bool BeginConnectLoopback(SOCKET s, uint16_t port, OVERLAPPED* ov) {
  // ConnectEx is reached through the socket's provider, not exported by name.
  LPFN_CONNECTEX connect_ex = nullptr;
  GUID id = WSAID_CONNECTEX;
  DWORD n = 0;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &connect_ex,
                 sizeof connect_ex, &n, nullptr, nullptr) != 0 ||
      connect_ex == nullptr) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return connect_ex(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, nullptr, 0, nullptr,
                    ov) ||
         ::WSAGetLastError() == ERROR_IO_PENDING;
}

void ConnectLoopbackDone(SOCKET s) {
  // Without it the socket does not know it is connected: shutdown and getpeername fail.
  ::setsockopt(s, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);
}

}  // namespace halvorn::platform::win32
