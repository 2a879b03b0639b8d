#include "platform/win32/relay_win32.h"

#include <ws2tcpip.h>

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace halvorn::platform::win32 {
namespace {

constexpr DWORD kChunk = 64 * 1024;

// One OVERLAPPED with its own event, used by one direction of a stream at a time.
class Op {
 public:
  Op() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  bool ok() const { return event_.valid(); }
  OVERLAPPED* Begin() {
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

class PipeStreamImpl final : public Stream {
 public:
  explicit PipeStreamImpl(UniqueHandle h) : h_(std::move(h)) {}

  long Read(char* buf, DWORD size, HANDLE abort) override {
    for (;;) {
      OVERLAPPED* ov = rd_.Begin();
      if (!::ReadFile(h_.get(), buf, size, nullptr, ov) && ::GetLastError() != ERROR_IO_PENDING) {
        return Ended(::GetLastError());
      }
      DWORD n = 0;
      if (!rd_.Await(h_.get(), abort, [&](OVERLAPPED* o, BOOL wait) {
            return ::GetOverlappedResult(h_.get(), o, &n, wait) != FALSE;
          })) {
        return Ended(::GetLastError());
      }
      if (n > 0) return static_cast<long>(n);
      if (::WaitForSingleObject(abort, 0) == WAIT_OBJECT_0) return -1;
      // An empty write by the client: nothing to pass on.
    }
  }

  bool Write(const char* buf, DWORD size, HANDLE abort) override {
    while (size > 0) {
      OVERLAPPED* ov = wr_.Begin();
      if (!::WriteFile(h_.get(), buf, size, nullptr, ov) && ::GetLastError() != ERROR_IO_PENDING) {
        return false;
      }
      DWORD n = 0;
      if (!wr_.Await(h_.get(), abort,
                     [&](OVERLAPPED* o, BOOL wait) {
                       return ::GetOverlappedResult(h_.get(), o, &n, wait) != FALSE;
                     }) ||
          n == 0) {
        return false;
      }
      buf += n;
      size -= n;
    }
    return true;
  }

  // A pipe cannot end one direction alone. Closing the handle, once the relay has ended, still
  // lets the client read what was written before it and then see the end of the stream.
  bool CloseSend() override { return false; }

 private:
  // The client closing its end is the end of the stream, not a failure.
  static long Ended(DWORD err) {
    return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED ? 0 : -1;
  }

  UniqueHandle h_;
  Op rd_, wr_;
};

class SocketStreamImpl final : public Stream {
 public:
  explicit SocketStreamImpl(SOCKET s) : s_(s) {}
  ~SocketStreamImpl() override { ::closesocket(s_); }
  SocketStreamImpl(const SocketStreamImpl&) = delete;
  SocketStreamImpl& operator=(const SocketStreamImpl&) = delete;

  long Read(char* buf, DWORD size, HANDLE abort) override {
    WSABUF b{size, buf};
    DWORD flags = 0;
    OVERLAPPED* ov = rd_.Begin();
    if (::WSARecv(s_, &b, 1, nullptr, &flags, ov, nullptr) == SOCKET_ERROR &&
        ::WSAGetLastError() != WSA_IO_PENDING) {
      return -1;
    }
    DWORD n = 0;
    if (!rd_.Await(handle(), abort, [&](OVERLAPPED* o, BOOL wait) {
          return ::WSAGetOverlappedResult(s_, o, &n, wait, &flags) != FALSE;
        })) {
      return -1;
    }
    return static_cast<long>(n);  // 0: the peer's orderly close
  }

  bool Write(const char* buf, DWORD size, HANDLE abort) override {
    while (size > 0) {
      WSABUF b{size, const_cast<char*>(buf)};
      OVERLAPPED* ov = wr_.Begin();
      if (::WSASend(s_, &b, 1, nullptr, 0, ov, nullptr) == SOCKET_ERROR &&
          ::WSAGetLastError() != WSA_IO_PENDING) {
        return false;
      }
      DWORD n = 0;
      DWORD flags = 0;
      if (!wr_.Await(handle(), abort,
                     [&](OVERLAPPED* o, BOOL wait) {
                       return ::WSAGetOverlappedResult(s_, o, &n, wait, &flags) != FALSE;
                     }) ||
          n == 0) {
        return false;
      }
      buf += n;
      size -= n;
    }
    return true;
  }

  bool CloseSend() override { return ::shutdown(s_, SD_SEND) == 0; }

 private:
  HANDLE handle() const { return reinterpret_cast<HANDLE>(s_); }

  SOCKET s_;
  Op rd_, wr_;
};

void SetNoDelay(SOCKET s) {
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// Copies `from` to `to` until `from` ends; a side without half-close ends the whole relay.
void Pump(Stream& from, Stream& to, HANDLE abort) {
  std::vector<char> buf(kChunk);
  for (;;) {
    const long n = from.Read(buf.data(), kChunk, abort);
    if (n == 0) {
      if (!to.CloseSend()) ::SetEvent(abort);
      return;
    }
    if (n < 0 || !to.Write(buf.data(), static_cast<DWORD>(n), abort)) {
      ::SetEvent(abort);
      return;
    }
  }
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
  SetNoDelay(s);
  return std::make_unique<SocketStreamImpl>(s);
}

Result<std::unique_ptr<Stream>> ConnectLoopback(uint16_t port, uint16_t* local_port) {
  auto s = NewSocket();
  if (!s.ok()) return s.error();
  auto stream = SocketStream(s.value());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(s.value(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return WinError("connect 127.0.0.1:" + std::to_string(port),
                    static_cast<DWORD>(::WSAGetLastError()));
  }
  if (local_port != nullptr) {
    sockaddr_in self{};
    int len = sizeof self;
    if (::getsockname(s.value(), reinterpret_cast<sockaddr*>(&self), &len) != 0) {
      return WinError("getsockname", static_cast<DWORD>(::WSAGetLastError()));
    }
    *local_port = ntohs(self.sin_port);
  }
  return stream;
}

struct RelayGroup::Relay {
  UniqueHandle abort{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

RelayGroup::~RelayGroup() {
  std::unique_lock<std::mutex> lock(mu_);
  closing_ = true;
  for (const auto& r : live_) ::SetEvent(r->abort.get());
  cv_.wait(lock, [&] { return live_.empty(); });
}

void RelayGroup::Start(std::unique_ptr<Stream> client, uint16_t port,
                       std::optional<Caller> caller) {
  Launch(std::move(client), nullptr, port, std::move(caller));
}

void RelayGroup::Start(std::unique_ptr<Stream> a, std::unique_ptr<Stream> b) {
  Launch(std::move(a), std::move(b), 0, std::nullopt);
}

int RelayGroup::Live() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(live_.size());
}

void RelayGroup::Launch(std::unique_ptr<Stream> a, std::unique_ptr<Stream> b, uint16_t port,
                        std::optional<Caller> caller) {
  auto relay = std::make_shared<Relay>();
  if (!relay->abort.valid()) return;  // the streams close
  std::list<std::shared_ptr<Relay>>::iterator it;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return;
    it = live_.insert(live_.end(), relay);
  }
  auto run = [this, it, relay, a = std::move(a), b = std::move(b), port,
              caller = std::move(caller)]() mutable {
    // Recorded before a single byte is relayed and forgotten before the socket closes, so the
    // server never sees an unrecorded call of ours nor a later stranger on a recorded port.
    std::unique_ptr<RelayPortRecord> record;
    if (!b) {
      uint16_t local = 0;
      auto conn = ConnectLoopback(port, &local);
      if (conn.ok()) {
        record = std::make_unique<RelayPortRecord>(local, std::move(caller));
        b = std::move(conn.value());
      }
    }
    const HANDLE abort = relay->abort.get();
    if (b && ::WaitForSingleObject(abort, 0) != WAIT_OBJECT_0) {
      try {
        std::thread up([&] { Pump(*a, *b, abort); });
        Pump(*b, *a, abort);
        up.join();
      } catch (const std::system_error&) {
        // No thread for the second direction: the connection is dropped.
      }
    }
    record.reset();
    a.reset();
    b.reset();
    Finish(it);
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    Finish(it);  // `run` was not started; its streams close with it
  }
}

void RelayGroup::Finish(std::list<std::shared_ptr<Relay>>::iterator it) {
  std::lock_guard<std::mutex> lock(mu_);
  live_.erase(it);
  cv_.notify_all();  // under the lock: the group may be destroyed as soon as it is released
}

}  // namespace halvorn::platform::win32
