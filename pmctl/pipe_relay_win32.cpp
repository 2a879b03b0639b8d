#include "pipe_relay_win32.h"

#include <bcrypt.h>
#include <ws2tcpip.h>

#include <chrono>
#include <system_error>

#include "platform/net/caller_win32.h"
#include "platform/net/host_port.h"
#include "platform/win32/unique_handle_win32.h"
#include "relay_handshake.h"
#include "server_check.h"
#include "server_check_win32.h"

namespace halvorn::pmctl {
namespace {

namespace win32 = platform::win32;

// How long a connection may take to present the token, and the pipe to become free.
constexpr std::chrono::milliseconds kHandshakeLimit{5000};

std::string NewToken() {
  unsigned char bytes[32];
  if (!BCRYPT_SUCCESS(
          ::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return "";
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool EndsWithBlankLine(const std::string& s) {
  return s.size() >= 4 && s.compare(s.size() - 4, 4, "\r\n\r\n") == 0;
}

// Opens the pipe, waiting while all its instances are busy, until `until`. Identification only:
// whoever serves the pipe may learn who we are but never act as us.
Result<win32::UniqueHandle> OpenPipe(const std::string& name,
                                     std::chrono::steady_clock::time_point until) {
  const std::wstring wname = win32::Widen(name);
  for (;;) {
    win32::UniqueHandle h(::CreateFileW(
        wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (h.valid()) return h;
    const DWORD err = ::GetLastError();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (err != ERROR_PIPE_BUSY || left.count() <= 0) return win32::WinError("open " + name, err);
    ::WaitNamedPipeW(wname.c_str(), static_cast<DWORD>(left.count()));
  }
}

// A connected overlapped socket to the IPv4 endpoint `addr` ("localhost" stands for 127.0.0.1).
Result<SOCKET> ConnectTcp(const std::string& addr) {
  auto hp = platform::SplitHostPort(addr);
  if (!hp.ok()) return hp.error();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(hp.value().port);
  const std::string host = hp.value().host == "localhost" ? "127.0.0.1" : hp.value().host;
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return Error("not an IPv4 address: " + hp.value().host);
  }
  auto s = win32::NewSocket();
  if (!s.ok()) return s.error();
  if (::connect(s.value(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const auto err = win32::WinError("connect " + addr, static_cast<DWORD>(::WSAGetLastError()));
    ::closesocket(s.value());
    return err;
  }
  return s.value();
}

}  // namespace

Result<std::unique_ptr<PipeRelay>> PipeRelay::Start(const std::string& pipe) {
  return Listen(pipe, false);
}

Result<std::unique_ptr<PipeRelay>> PipeRelay::StartTcp(const std::string& addr) {
  return Listen(addr, true);
}

Result<std::unique_ptr<PipeRelay>> PipeRelay::Listen(std::string target, bool tcp) {
  std::string token = NewToken();
  if (token.empty()) return Error("pipe relay: no random bytes for its token");
  auto s = win32::NewSocket();
  if (!s.ok()) return Error::Wrap("pipe relay", s.error());
  const SOCKET listener = s.value();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const auto err =
        win32::WinError("pipe relay: listen on 127.0.0.1", static_cast<DWORD>(::WSAGetLastError()));
    ::closesocket(listener);
    return err;
  }
  try {
    return std::unique_ptr<PipeRelay>(
        new PipeRelay(std::move(target), tcp, std::move(token), listener, ntohs(addr.sin_port)));
  } catch (const std::system_error& e) {
    return Error(std::string("pipe relay: ") + e.what());
  }
}

PipeRelay::PipeRelay(std::string target, bool tcp, std::string token, SOCKET listener,
                     uint16_t port)
    : pipe_(std::move(target)),
      tcp_(tcp),
      token_(std::move(token)),
      listener_(listener),
      port_(port),
      stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (!stop_.valid()) {
    ::closesocket(listener_);
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "create event");
  }
  try {
    acceptor_ = std::thread([this] { AcceptLoop(); });
  } catch (...) {
    ::closesocket(listener_);
    throw;
  }
}

PipeRelay::~PipeRelay() {
  ::SetEvent(stop_.get());
  acceptor_.join();
  ::closesocket(listener_);
  std::unique_lock<std::mutex> lock(mu_);
  for (HANDLE limit : limits_) {
    const LARGE_INTEGER now{.QuadPart = -1};  // 100 ns from now
    ::SetWaitableTimer(limit, &now, 0, nullptr, nullptr, FALSE);
  }
  cv_.wait(lock, [&] { return serving_ == 0; });
}

std::string PipeRelay::LastFailure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_failure_;
}

std::string PipeRelay::Refusal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refusal_;
}

void PipeRelay::Fail(const std::string& why) {
  std::lock_guard<std::mutex> lock(mu_);
  last_failure_ = why;
}

void PipeRelay::AcceptLoop() {
  const win32::UniqueHandle ready(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!ready.valid() || ::WSAEventSelect(listener_, ready.get(), FD_ACCEPT) != 0) {
    Fail(win32::LastError("pipe relay: wait for connections").Text());
    return;
  }
  const HANDLE events[2] = {stop_.get(), ready.get()};
  while (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    for (;;) {
      const SOCKET conn = ::accept(listener_, nullptr, nullptr);
      if (conn == INVALID_SOCKET) break;  // none left (or it went away): wait for the next
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++serving_;
      }
      try {
        std::thread([this, conn] { Serve(conn); }).detach();
      } catch (const std::system_error&) {
        ::closesocket(conn);
        std::lock_guard<std::mutex> lock(mu_);
        --serving_;
        cv_.notify_all();
      }
    }
  }
}

void PipeRelay::Serve(SOCKET conn) {
  // An accepted socket inherits the listener's event selection; the relay wants neither it nor
  // the non-blocking mode that came with it.
  ::WSAEventSelect(conn, nullptr, 0);
  u_long blocking = 0;
  ::ioctlsocket(conn, FIONBIO, &blocking);
  auto stream = win32::SocketStream(conn);

  win32::UniqueHandle limit(::CreateWaitableTimerW(nullptr, TRUE, nullptr));
  const LARGE_INTEGER due{
      .QuadPart =
          -std::chrono::duration_cast<std::chrono::nanoseconds>(kHandshakeLimit).count() / 100};
  bool go = limit.valid() && ::SetWaitableTimer(limit.get(), &due, 0, nullptr, nullptr, FALSE);
  {
    std::lock_guard<std::mutex> lock(mu_);
    go = go && ::WaitForSingleObject(stop_.get(), 0) != WAIT_OBJECT_0;
    if (go) limits_.insert(limit.get());
  }
  if (go) Handshake(std::move(stream), limit.get());
  stream.reset();
  std::lock_guard<std::mutex> lock(mu_);
  limits_.erase(limit.get());
  --serving_;
  cv_.notify_all();  // under the lock: the relay may be destroyed as soon as it is released
}

void PipeRelay::Handshake(std::unique_ptr<win32::Stream> conn, HANDLE limit) {
  // One byte at a time, so that nothing after the request head is taken from the connection
  // (gRPC waits for the answer anyway).
  std::string head;
  while (!EndsWithBlankLine(head)) {
    char c = 0;
    if (head.size() >= kMaxConnectHead || conn->Read(&c, 1, limit) != 1) return;
    head.push_back(c);
  }
  // A stranger is told nothing: the connection just ends.
  if (!AcceptsConnect(head, token_)) return;
  std::string refusal;
  auto remote = OpenFarEnd(&refusal);
  if (!remote.ok()) {
    Fail(remote.error().Text());
    conn->Write(kConnectFailed, sizeof kConnectFailed - 1, limit);
    return;
  }
  // Nothing is passed on to a process that is not the service: the name or the port may have
  // been taken while the service was stopped.
  if (!refusal.empty()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      refusal_ = refusal;
    }
    conn->Write(kConnectFailed, sizeof kConnectFailed - 1, limit);
    return;
  }
  if (!conn->Write(kConnectOk, sizeof kConnectOk - 1, limit)) return;
  relays_.Start(std::move(conn), std::move(remote.value()));
}

Result<std::unique_ptr<win32::Stream>> PipeRelay::OpenFarEnd(std::string* refusal) {
  if (!tcp_) {
    auto pipe = OpenPipe(pipe_, std::chrono::steady_clock::now() + kHandshakeLimit);
    if (!pipe.ok()) return pipe.error();
    ULONG server = 0;
    *refusal = ::GetNamedPipeServerProcessId(pipe.value().get(), &server)
                   ? ServerRefusal(pipe_, server)
                   : NotTheService(pipe_, "an unknown user", 0);
    return win32::PipeStream(std::move(pipe.value()));
  }
  auto s = ConnectTcp(pipe_);
  if (!s.ok()) return s.error();
  // The owner of this very connection's far end. Only where the system's TCP table names no
  // owner for any socket (Wine, where every process is an administrator) is it not asked.
  if (const auto server = win32::TcpPeerOwner(s.value())) {
    *refusal = ServerRefusal(pipe_, server->pid);
  } else if (win32::TcpTableNamesOwners()) {
    *refusal = pipe_ + ": the process serving it cannot be told";
  }
  return win32::SocketStream(s.value());
}

}  // namespace halvorn::pmctl
