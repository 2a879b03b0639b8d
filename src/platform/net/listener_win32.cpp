// Listeners of the helper on Windows. grpc++ serves neither a pipe handle nor a socket accepted by
// someone else, so the server gets one internal listening port of its own on 127.0.0.1 and every
// accepted connection, on the pipe or on our TCP port, is relayed to a fresh connection to it.
// <winsock2.h> before <windows.h>, and <sddl.h> after it: the Windows headers depend on order.
#include <winsock2.h>
//
#include <windows.h>
//
#include <iphlpapi.h>
#include <sddl.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/caller_win32.h"
#include "platform/net/host_port.h"
#include "platform/net/listener.h"
#include "platform/net/listener_win32.h"
#include "platform/net/pipe_access_win32.h"
#include "platform/net/relay_win32.h"
#include "platform/win32/unique_socket_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {

namespace {

// How long the end of a stop waits for TCP clients to end their connections on their own, and how
// often it looks.
constexpr ULONGLONG kClientsEndMs = 1000;
constexpr DWORD kPollMs = 10;

// A client connection on our TCP port. Whichever end sends the first FIN keeps the connection in
// TIME_WAIT for minutes, and while any connection of the port is left, TIME_WAIT included, the
// next start cannot take the port for its exclusive use. So once the stop has begun our side never
// ends such a connection in order: the server's end is not passed on (the client, told by the
// server to go, ends first, or the close at the end of the stop resets it), and a close is a reset.
class TcpClientStream final : public win32::Stream {
 public:
  TcpClientStream(std::unique_ptr<win32::Stream> s, std::shared_ptr<const std::atomic<bool>> stop)
      : s_(std::move(s)), stopping_(std::move(stop)) {}
  ~TcpClientStream() override {
    if (*stopping_) s_->ResetOnClose();
  }

  long Read(char* buf, DWORD size, HANDLE abort) override { return s_->Read(buf, size, abort); }
  bool Write(const char* buf, DWORD size, HANDLE abort) override {
    return s_->Write(buf, size, abort);
  }
  bool CloseSend() override { return *stopping_ || s_->CloseSend(); }
  HANDLE Handle() const override { return s_->Handle(); }
  bool BeginRead(char* buf, DWORD size, OVERLAPPED* ov) override {
    return s_->BeginRead(buf, size, ov);
  }
  bool BeginWrite(const char* buf, DWORD size, OVERLAPPED* ov) override {
    return s_->BeginWrite(buf, size, ov);
  }
  long ReadDone(bool ok, DWORD bytes, DWORD err) const override {
    return s_->ReadDone(ok, bytes, err);
  }
  void ResetOnClose() override { s_->ResetOnClose(); }

 private:
  std::unique_ptr<win32::Stream> s_;
  std::shared_ptr<const std::atomic<bool>> stopping_;
};

}  // namespace

struct ConnectionHost::Impl {
  std::mutex mu;
  uint16_t port = 0;  // the server's loopback port while attached, else 0
  // Set once the stop has begun; shared with the TCP connections, which may outlive a relay group.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  // Separate groups: one user's TCP connections, however many, leave the pipe's relays alone.
  std::unique_ptr<win32::RelayGroup> pipe_relays = NewPipeRelays();
  std::unique_ptr<win32::RelayGroup> tcp_relays = NewTcpRelays();

  static std::unique_ptr<win32::RelayGroup> NewPipeRelays() {
    return std::make_unique<win32::RelayGroup>();
  }
  static std::unique_ptr<win32::RelayGroup> NewTcpRelays() {
    return std::make_unique<win32::RelayGroup>(win32::kMaxLiveRelays, win32::kMaxTcpRelaysPerUser);
  }

  // Takes the accepted connection of `caller`; refused (closed) before Attach and after Detach.
  void Relay(std::unique_ptr<win32::Stream> conn, std::optional<Caller> caller, bool tcp) {
    std::lock_guard<std::mutex> lock(mu);
    if (port == 0) return conn->ResetOnClose();
    if (!tcp) return pipe_relays->Start(std::move(conn), port, std::move(caller));
    tcp_relays->Start(std::make_unique<TcpClientStream>(std::move(conn), stopping), port,
                      std::move(caller));
  }
};

ConnectionHost::ConnectionHost() : impl_(std::make_unique<Impl>()) {}
ConnectionHost::~ConnectionHost() = default;

std::string ConnectionHost::LoopbackListenAddr() {
  return "127.0.0.1:0";
}

void ConnectionHost::Attach(ServerEntry entry) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->port = static_cast<uint16_t>(entry.loopback_port);
  impl_->stopping = std::make_shared<std::atomic<bool>>(false);
}

void ConnectionHost::Detach() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->port = 0;
  *impl_->stopping = true;
}

void ConnectionHost::CloseAll() {
  std::unique_ptr<win32::RelayGroup> pipe_ended, tcp_ended;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    pipe_ended = std::exchange(impl_->pipe_relays, Impl::NewPipeRelays());
    tcp_ended = std::exchange(impl_->tcp_relays, Impl::NewTcpRelays());
  }
  // TCP clients the server told to go end their connections themselves, normally at once; the
  // reset below would throw away an answer such a client has not read yet. So they get a moment.
  for (ULONGLONG waited = 0; tcp_ended->Live() > 0 && waited < kClientsEndMs; waited += kPollMs) {
    ::Sleep(kPollMs);
  }
  // Each aborts the relays still running and waits for them.
  pipe_ended.reset();
  tcp_ended.reset();
}

namespace {

using win32::UniqueHandle;
using win32::UniqueSocket;

// Pipe instances listening at once: while one is handed over and replaced, clients arriving
// together find the others instead of ERROR_PIPE_BUSY.
constexpr int kPipeInstances = 4;
constexpr DWORD kPipeBufferBytes = 65536;
// Back-off of the accept loop while the process is out of sockets or buffers.
constexpr DWORD kFirstBackoffMs = 10;
constexpr DWORD kMaxBackoffMs = 1000;
// How long, and how often, a bind to a port still in use is retried: TIME_WAIT lasts up to four
// minutes on Windows, but our own stop leaves none behind; 30 s covers the rest of a restart.
constexpr ULONGLONG kBindRetryMs = 30000;
constexpr DWORD kBindRetryStepMs = 100;
// How often a caller learns that the bind still waits.
constexpr ULONGLONG kBindWaitingEveryMs = 1000;

// ", held by USER pid=N", naming who holds an endpoint the helper could not take; empty when the
// system does not tell.
std::string HeldBy(DWORD pid) {
  if (pid == 0) return "";
  const auto holder = win32::ProcessCaller(pid);
  return ", held by " + (holder ? holder->Text() : "pid=" + std::to_string(pid));
}

// The process serving the pipe `name` now, found by opening it as a client that lets the server
// neither impersonate it nor read anything: nothing is written before it is closed again.
DWORD PipeHolder(const std::wstring& name) {
  const UniqueHandle h(::CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                     SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  ULONG pid = 0;
  if (!h.valid() || !::GetNamedPipeServerProcessId(h.get(), &pid)) return 0;
  return pid;
}

// The process listening on the TCP address `addr` (or on every address at its port), from the
// system's table of listening sockets.
DWORD TcpHolder(const sockaddr_in& addr) {
  const std::vector<BYTE> buf = win32::TcpTable(TCP_TABLE_OWNER_PID_LISTENER);
  if (buf.empty()) return 0;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (static_cast<u_short>(row.dwLocalPort) == addr.sin_port &&
        (row.dwLocalAddr == addr.sin_addr.s_addr || row.dwLocalAddr == INADDR_ANY)) {
      return row.dwOwningPid;
    }
  }
  return 0;
}

// Stop handling shared by both listeners: Close() sets `stop_` and waits until a running Serve
// has released the endpoint, so the name or port is free again when Close returns.
class StoppableListener : public Listener {
 public:
  explicit StoppableListener(std::string addr)
      : addr_(std::move(addr)), stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  const std::string& Addr() const override { return addr_; }

  MaybeError Serve(ConnectionHost& host) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return std::nullopt;
      serving_ = true;
    }
    MaybeError err = Loop(host.impl());
    Release();
    std::lock_guard<std::mutex> lock(mu_);
    serving_ = false;
    cv_.notify_all();
    return closed_ ? std::nullopt : err;  // a failure caused by Close is none
  }

  void Close() override {
    std::unique_lock<std::mutex> lock(mu_);
    if (!closed_) {
      closed_ = true;
      ::SetEvent(stop_.get());
      if (!serving_) Release();
    }
    cv_.wait(lock, [&] { return !serving_; });
  }

 protected:
  virtual MaybeError Loop(ConnectionHost::Impl& host) = 0;
  // Frees the endpoint; called once Serve is over or, when it never ran, by Close.
  virtual void Release() = 0;
  HANDLE stop() const { return stop_.get(); }

 private:
  std::string addr_;
  UniqueHandle stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool serving_ = false;
};

class PipeListener final : public StoppableListener {
 public:
  PipeListener(std::string addr, std::wstring name, PSECURITY_DESCRIPTOR sd,
               std::vector<UniqueHandle> instances)
      : StoppableListener(std::move(addr)),
        name_(std::move(name)),
        sd_(sd),
        waiting_(std::move(instances)) {}
  ~PipeListener() override {
    Close();
    ::LocalFree(sd_);
  }

  // Creates one instance; the first also claims the name, failing when anyone holds it.
  static Result<UniqueHandle> CreateInstance(const std::wstring& name, PSECURITY_DESCRIPTOR sd,
                                             bool first) {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const DWORD open_mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD pipe_mode =
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    UniqueHandle h(::CreateNamedPipeW(name.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES,
                                      kPipeBufferBytes, kPipeBufferBytes, 0, &sa));
    if (!h.valid()) return win32::LastError("");
    // Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE: an instance besides ours means another process
    // holds the name, and serving beside it would split our clients with it.
    DWORD instances = 0;
    if (first &&
        ::GetNamedPipeHandleStateW(h.get(), nullptr, &instances, nullptr, nullptr, nullptr, 0) &&
        instances > 1) {
      return win32::WinError("", ERROR_ACCESS_DENIED);
    }
    return h;
  }

 protected:
  // Every instance waits for a client at once; the one that gets a client is handed over and
  // replaced, the others keep listening.
  MaybeError Loop(ConnectionHost::Impl& host) override {
    const size_t n = waiting_.size();
    std::vector<UniqueHandle> events;
    std::vector<HANDLE> wait{stop()};  // first: a stop wins over clients arriving with it
    for (size_t i = 0; i < n; ++i) {
      events.emplace_back(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!events.back().valid()) return win32::LastError("accept");
      wait.push_back(events.back().get());
    }
    std::vector<OVERLAPPED> ovs(n);
    std::vector<bool> armed(n, false);
    MaybeError err;
    for (size_t i = 0; i < n && !err; ++i) err = Arm(host, i, ovs[i], events[i].get(), armed);
    while (!err) {
      const DWORD w =
          ::WaitForMultipleObjects(static_cast<DWORD>(wait.size()), wait.data(), FALSE, INFINITE);
      if (w == WAIT_OBJECT_0) break;
      if (w > WAIT_OBJECT_0 + n) {
        err = win32::LastError("accept");
        break;
      }
      const size_t i = w - WAIT_OBJECT_0 - 1;
      armed[i] = false;
      DWORD bytes = 0;
      const bool ok = ::GetOverlappedResult(waiting_[i].get(), &ovs[i], &bytes, FALSE) != FALSE;
      err = Accepted(host, i, ok ? ERROR_SUCCESS : ::GetLastError());
      if (!err) err = Arm(host, i, ovs[i], events[i].get(), armed);
    }
    // The buffers of a cancelled wait are ours again only once it has completed.
    for (size_t i = 0; i < n; ++i) {
      if (!armed[i]) continue;
      DWORD bytes = 0;
      ::CancelIoEx(waiting_[i].get(), &ovs[i]);
      ::GetOverlappedResult(waiting_[i].get(), &ovs[i], &bytes, TRUE);
    }
    return err;
  }

  void Release() override { waiting_.clear(); }

 private:
  // Starts waiting for a client on instance `i`; a client already there is taken at once.
  MaybeError Arm(ConnectionHost::Impl& host, size_t i, OVERLAPPED& ov, HANDLE event,
                 std::vector<bool>& armed) {
    for (;;) {
      ov = {};
      ov.hEvent = event;
      ::ResetEvent(event);
      const DWORD err =
          ::ConnectNamedPipe(waiting_[i].get(), &ov) ? ERROR_SUCCESS : ::GetLastError();
      if (err == ERROR_IO_PENDING) {
        armed[i] = true;
        return std::nullopt;
      }
      if (auto failed = Accepted(host, i, err)) return failed;
    }
  }

  // The outcome `err` of waiting on instance `i`: a client is handed over and the instance
  // replaced; one that came and went leaves the instance ready for the next.
  MaybeError Accepted(ConnectionHost::Impl& host, size_t i, DWORD err) {
    const HANDLE inst = waiting_[i].get();
    if (err != ERROR_SUCCESS && err != ERROR_PIPE_CONNECTED) {
      if (err != ERROR_NO_DATA && err != ERROR_BROKEN_PIPE) return win32::WinError("accept", err);
      ::DisconnectNamedPipe(inst);
      return std::nullopt;
    }
    // The replacement exists before this instance is handed over, so the number listening never
    // drops for a moment.
    auto next = CreateInstance(name_, sd_, false);
    // A client whose process and user cannot be told is not served: closing drops it.
    if (auto caller = win32::PipeClientCaller(inst)) {
      host.Relay(win32::PipeStream(std::move(waiting_[i])), std::move(caller), false);
    }
    waiting_[i].reset();
    if (!next.ok()) return Error::Wrap("accept", next.error());
    waiting_[i] = std::move(next.value());
    return std::nullopt;
  }

  std::wstring name_;
  PSECURITY_DESCRIPTOR sd_;
  std::vector<UniqueHandle> waiting_;  // the instances waiting for clients
};

class TcpListener final : public StoppableListener {
 public:
  TcpListener(std::string addr, UniqueSocket s)
      : StoppableListener(std::move(addr)), s_(std::move(s)) {}
  ~TcpListener() override { Close(); }

 protected:
  MaybeError Loop(ConnectionHost::Impl& host) override {
    UniqueHandle event(::WSACreateEvent());
    if (!event.valid()) return win32::WinError("accept", ::WSAGetLastError());
    if (::WSAEventSelect(s_.get(), event.get(), FD_ACCEPT) != 0) {
      return win32::WinError("accept", ::WSAGetLastError());
    }
    const HANDLE events[2] = {event.get(), stop()};
    for (;;) {
      if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        return std::nullopt;
      }
      WSANETWORKEVENTS happened{};
      ::WSAEnumNetworkEvents(s_.get(), event.get(), &happened);
      DWORD backoff_ms = kFirstBackoffMs;
      for (;;) {
        UniqueSocket conn(::accept(s_.get(), nullptr, nullptr));
        if (!conn.valid()) {
          const int e = ::WSAGetLastError();
          if (e == WSAEWOULDBLOCK) break;
          if (e == WSAECONNRESET || e == WSAEINTR) continue;
          if (e == WSAEMFILE || e == WSAENOBUFS) {
            // Out of sockets or buffers: an immediate retry fails the same way at full CPU; wait
            // for connections to end, longer each time, but wake for a stop.
            if (::WaitForSingleObject(stop(), backoff_ms) == WAIT_OBJECT_0) return std::nullopt;
            backoff_ms = std::min(backoff_ms * 2, kMaxBackoffMs);
            continue;
          }
          return win32::WinError("accept", static_cast<DWORD>(e));
        }
        backoff_ms = kFirstBackoffMs;
        // The accepted socket inherits the event selection and with it non-blocking mode.
        ::WSAEventSelect(conn.get(), nullptr, 0);
        u_long blocking = 0;
        ::ioctlsocket(conn.get(), FIONBIO, &blocking);
        ::SetHandleInformation(reinterpret_cast<HANDLE>(conn.get()), HANDLE_FLAG_INHERIT, 0);
        // A client whose process and user cannot be told is not served: closing drops it, and so
        // does one whose process is newer than its socket (the creator's id, recycled). Only
        // where the TCP table names no owner for any socket (Wine) is it served, and then as a
        // caller of no account and no privilege, which opens no file.
        std::optional<Caller> caller;
        if (const auto owner = win32::TcpPeerOwner(conn.get())) {
          caller = win32::ProcessCaller(owner->pid, owner->created);
        } else if (!win32::TcpTableNamesOwners()) {
          caller = win32::UnknownCaller();
        }
        if (!caller) {
          // Reset, not ended in order: a refused connection must not keep the port either.
          win32::SocketStream(conn.release())->ResetOnClose();
          continue;
        }
        host.Relay(win32::SocketStream(conn.release()), std::move(caller), true);
      }
    }
  }

  void Release() override { s_.reset(); }

 private:
  UniqueSocket s_;
};

}  // namespace

Error win32::TcpBindError(DWORD err, DWORD holder) {
  // Nobody listens there, yet the port is refused: it lies in a range the system keeps (Hyper-V
  // and WinNAT reserve such ranges at boot).
  if (err == WSAEACCES && holder == 0) return Error(kPortReservedText, static_cast<long>(err));
  const Error e = win32::WinError("bind", err);
  return Error(e.Text() + HeldBy(holder), e.SysCode());
}

Result<std::unique_ptr<Listener>> ListenPipe(const std::string& pipe_path) {
  auto sddl = win32::OwnPipeSddl();
  if (!sddl.ok()) return sddl.error();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.value().c_str(), SDDL_REVISION_1,
                                                              &sd, nullptr)) {
    return win32::LastError("security descriptor");
  }
  const std::wstring name = win32::Widen(pipe_path);
  std::vector<UniqueHandle> instances;
  for (int i = 0; i < kPipeInstances; ++i) {
    auto inst = PipeListener::CreateInstance(name, sd, i == 0);
    if (!inst.ok()) {
      instances.clear();
      ::LocalFree(sd);
      if (i > 0) return inst.error();
      return Error(inst.error().Text() + HeldBy(PipeHolder(name)), inst.error().SysCode());
    }
    instances.push_back(std::move(inst.value()));
  }
  return std::unique_ptr<Listener>(
      std::make_unique<PipeListener>(pipe_path, name, sd, std::move(instances)));
}

Result<std::unique_ptr<Listener>> ListenTcp(const std::string& addr_text,
                                            const std::function<bool()>& waiting) {
  auto hp = SplitHostPort(addr_text);
  if (!hp.ok()) return hp.error();
  const auto& [host, port] = hp.value();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return Error("invalid IPv4 address");
  addr.sin_port = htons(port);

  auto s = win32::NewSocket();
  if (!s.ok()) return s.error();
  UniqueSocket fd(s.value());
  // No other socket, of this or another account, may bind the port while we hold it.
  const BOOL on = TRUE;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
  // The error of the last bind, or 0; taken at once, before anything else can change it.
  const auto bind = [&]() -> DWORD {
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    return static_cast<DWORD>(::WSAGetLastError());
  };
  DWORD err = bind();
  // A restart may find the port still held by the previous run's last connections (alive or in
  // TIME_WAIT, which exclusive use counts); wait for them a bounded time before failing.
  const ULONGLONG started = ::GetTickCount64();
  ULONGLONG told = started;
  while (err == WSAEADDRINUSE && ::GetTickCount64() - started < kBindRetryMs) {
    ::Sleep(kBindRetryStepMs);
    if (waiting && ::GetTickCount64() - told >= kBindWaitingEveryMs) {
      told = ::GetTickCount64();
      if (!waiting()) break;
    }
    err = bind();
  }
  if (err == 0 && ::listen(fd.get(), SOMAXCONN) != 0) err = static_cast<DWORD>(::WSAGetLastError());
  if (err != 0) {
    if (err != WSAEADDRINUSE && err != WSAEACCES) return win32::WinError("bind", err);
    return win32::TcpBindError(err, TcpHolder(addr));
  }
  std::string bound = addr_text;
  if (port == 0) {  // report the port the system chose
    int len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    bound = host + ":" + std::to_string(ntohs(addr.sin_port));
  }
  return std::unique_ptr<Listener>(std::make_unique<TcpListener>(bound, std::move(fd)));
}

}  // namespace halvorn::platform
