// The client's pipe relay on Windows (run under Wine by the Windows build's ctest): connections
// that do not present the relay's token never reach the pipe, one that does is relayed both
// ways, and a pipe that is not there is answered 502 and named as the failure.
//   pmctl_relay_check.exe   (exit status 0: every check held)
#include <winsock2.h>
//
#include <windows.h>

#include <cstdio>
#include <string>

#include "pipe_relay_win32.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"
#include "relay_handshake.h"

namespace pmctl = halvorn::pmctl;
namespace win32 = halvorn::platform::win32;

namespace {

// Check counts into this and main turns it into the exit status.
int failures = 0;

// A failed check is printed and counted but does not stop the run, so one run reports each check
// that failed.
void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

// A connection to the relay's port; blocking, reads time out after `limit_ms`.
class Conn {
 public:
  // Winsock takes the receive timeout as a DWORD in milliseconds, not as a timeval.
  Conn(uint16_t port, DWORD limit_ms) : s_(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
    ::setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms),
                 sizeof limit_ms);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::closesocket(s_); }
  bool connected() const { return connected_; }
  bool Send(const std::string& s) {
    return ::send(s_, s.data(), static_cast<int>(s.size()), 0) == static_cast<int>(s.size());
  }
  // Up to `n` bytes; fewer once the relay has closed the connection; "<timeout>" or "<error>".
  std::string Recv(size_t n) {
    std::string out;
    // TCP keeps no message boundaries, so an answer may arrive in pieces. The loop gathers them
    // and asks for no more than is still missing, which leaves later bytes unread for the next
    // Recv.
    while (out.size() < n) {
      char buf[256];
      const int got = ::recv(s_, buf, static_cast<int>(std::min(n - out.size(), sizeof buf)), 0);
      if (got == 0) return out;
      // The marker replaces whatever had arrived, so a partial answer followed by a timeout
      // compares unequal to the expected text.
      if (got < 0) return ::WSAGetLastError() == WSAETIMEDOUT ? "<timeout>" : "<error>";
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

 private:
  SOCKET s_;
  bool connected_ = false;
};

// A pipe server with one instance, waiting for its client.
class PipeServer {
 public:
  explicit PipeServer(const std::wstring& name)
      : h_(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                              nullptr)),
        event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    ov_.hEvent = event_.get();
    // An overlapped connect normally returns FALSE with ERROR_IO_PENDING and signals the event
    // later. If a client opened the pipe between the create and this call, the error is
    // ERROR_PIPE_CONNECTED and no completion will come, so the event is set by hand.
    if (!::ConnectNamedPipe(h_.get(), &ov_) && ::GetLastError() == ERROR_PIPE_CONNECTED) {
      ::SetEvent(event_.get());
    }
  }
  bool valid() const { return h_.valid() && event_.valid(); }
  // The event is manual-reset, so a wait does not use up the signal and may be repeated. Read and
  // Write reset and reuse the same event, so ask this before the first of them.
  bool ClientWithin(DWORD ms) { return ::WaitForSingleObject(event_.get(), ms) == WAIT_OBJECT_0; }
  std::string Read(size_t n) {
    std::string out(n, '\0');
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    ::ResetEvent(event_.get());
    DWORD got = 0;
    // FALSE with ERROR_IO_PENDING is the usual outcome of an overlapped read; other errors mean
    // that it never started.
    if (!::ReadFile(h_.get(), out.data(), static_cast<DWORD>(n), nullptr, &ov) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      return "<error>";
    }
    if (::WaitForSingleObject(event_.get(), 10000) != WAIT_OBJECT_0 ||
        !::GetOverlappedResult(h_.get(), &ov, &got, FALSE)) {
      ::CancelIoEx(h_.get(), &ov);
      return "<timeout>";
    }
    // One read may deliver fewer than `n` bytes; the result is cut to what came, so a short read
    // shows as a mismatch.
    out.resize(got);
    return out;
  }
  bool Write(const std::string& s) {
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    ::ResetEvent(event_.get());
    DWORD n = 0;
    if (!::WriteFile(h_.get(), s.data(), static_cast<DWORD>(s.size()), nullptr, &ov) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    // Success needs the write to complete within 10 s and to have taken the whole string.
    return ::WaitForSingleObject(event_.get(), 10000) == WAIT_OBJECT_0 &&
           ::GetOverlappedResult(h_.get(), &ov, &n, FALSE) && n == s.size();
  }

 private:
  win32::UniqueHandle h_;
  win32::UniqueHandle event_;
  // A member, not a local, because the pending connect keeps using it after the constructor has
  // returned.
  OVERLAPPED ov_{};
};

// Closed by the relay without a byte: an orderly close, or a reset when it left bytes unread.
bool ClosedSilently(const std::string& got) {
  // "<timeout>" does not count: it means the relay still holds the connection open. A received
  // byte does not count either.
  return got.empty() || got == "<error>";
}

std::string Connect(const std::string& token) {
  return "CONNECT halvorn-pm HTTP/1.1\r\nHost: halvorn-pm\r\n" +
         std::string(pmctl::kRelayTokenHeader) + ": " + token + "\r\n\r\n";
}

}  // namespace

int main() {
  if (auto err = win32::EnsureWinsock()) {
    std::printf("FAILED: %s\n", err->Text().c_str());
    return 1;
  }
  const std::string pid = std::to_string(::GetCurrentProcessId());
  // The process ID keeps runs at the same time from sharing a pipe name.
  const std::string name = R"(\\.\pipe\halvorn-pmctl-check-)" + pid;
  PipeServer server(win32::Widen(name));
  auto started = pmctl::PipeRelay::Start(name);
  if (!server.valid() || !started.ok()) {
    std::printf("FAILED: set-up: %s\n", started.ok() ? "pipe" : started.error().Text().c_str());
    return 1;
  }
  auto& relay = *started.value();

  {
    Conn c(relay.port(), 10000);
    Check(c.connected() && c.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") && ClosedSilently(c.Recv(1)),
          "a stranger speaking HTTP/2 is closed without an answer");
  }
  {
    Conn c(relay.port(), 10000);
    // The wrong token has the right length, so comparing lengths alone would not refuse it.
    Check(c.connected() && c.Send(Connect(std::string(relay.token().size(), '0'))) &&
              ClosedSilently(c.Recv(1)),
          "a CONNECT with the wrong token is closed without an answer");
  }
  {
    // The read limit of 15 s lies beyond the 12 s allowed below, so a relay that never closes
    // gives "<timeout>" and fails, rather than passing as closed.
    Conn c(relay.port(), 15000);
    const auto t0 = ::GetTickCount64();
    const bool closed = c.connected() && ClosedSilently(c.Recv(1));
    Check(closed && ::GetTickCount64() - t0 < 12000,
          "a stranger who says nothing is closed after the handshake's time limit");
  }
  // One look covers the three connections above, since the event would have stayed signalled; the
  // 500 ms leave time for a late arrival. It has to come before the connection with the right
  // token.
  Check(!server.ClientWithin(500), "no stranger reached the pipe");
  {
    Conn c(relay.port(), 10000);
    const std::string ok = pmctl::kConnectOk;
    // Reads exactly the length of the answer, so that the "pong" further down starts on a clean
    // boundary.
    Check(c.connected() && c.Send(Connect(relay.token())) && c.Recv(ok.size()) == ok,
          "a CONNECT with the token is answered 200");
    Check(server.ClientWithin(10000), "and reaches the pipe");
    Check(c.Send("ping") && server.Read(4) == "ping", "bytes flow to the pipe");
    Check(server.Write("pong") && c.Recv(4) == "pong", "and back");
  }
  {
    // Starting does not need the pipe to exist; its absence shows only once a client has presented
    // the token.
    auto none = pmctl::PipeRelay::Start(R"(\\.\pipe\halvorn-pmctl-check-none-)" + pid);
    Check(none.ok(), "a relay to a pipe that is not there starts");
    if (none.ok()) {
      Conn c(none.value()->port(), 10000);
      const std::string failed = pmctl::kConnectFailed;
      Check(c.connected() && c.Send(Connect(none.value()->token())) &&
                c.Recv(failed.size()) == failed,
            "its CONNECT with the token is answered 502");
      // Read after the 502 has arrived, when the failed open already lies behind.
      const auto why = none.value()->LastFailure();
      // rfind with position 0 tests for a prefix; the process ID and the error text after it are
      // not compared.
      Check(why.rfind(R"(open \\.\pipe\halvorn-pmctl-check-none-)", 0) == 0,
            "and the failure names the pipe: " + why);
    }
  }
  std::printf("%s\n", failures == 0 ? "all checks held" : "some checks failed");
  return failures == 0 ? 0 : 1;
}
