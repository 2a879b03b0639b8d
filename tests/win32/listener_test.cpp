// The pipe and TCP listeners and the byte relays behind them.
#include <winsock2.h>
//
#include <windows.h>
//
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <ws2tcpip.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "endpoints.h"
#include "platform/net/listener.h"
#include "platform/net/listener_win32.h"
#include "platform/net/relay_win32.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace {

using halvorn::testing::ConnectLoopback;
using halvorn::testing::ListenLoopback;
using halvorn::testing::TestPipeName;

namespace platform = halvorn::platform;
namespace win32 = halvorn::platform::win32;

win32::UniqueHandle OpenPipeClient(const std::string& name, DWORD access, DWORD flags = 0) {
  return win32::UniqueHandle(
      ::CreateFileW(win32::Widen(name).c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr));
}

// Blocking I/O on an overlapped handle: reads and writes of two threads on one synchronous
// handle would wait for each other.
bool PipeIo(HANDLE h, bool write, char* buf, DWORD size, DWORD& n) {
  win32::UniqueHandle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = ev.get();
  const BOOL ok =
      write ? ::WriteFile(h, buf, size, nullptr, &ov) : ::ReadFile(h, buf, size, nullptr, &ov);
  if (!ok && ::GetLastError() != ERROR_IO_PENDING) return false;
  return ::GetOverlappedResult(h, &ov, &n, TRUE) != FALSE;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Upstream for the relays: accepts one connection and echoes what arrives. With `close_after`
// it closes once that many bytes went back; without, it answers the client's half-close with
// its own after echoing everything.
class EchoServer {
 public:
  explicit EchoServer(size_t close_after = 0) : listener_(ListenLoopback(port_)) {
    thread_ = std::thread([this, close_after] {
      const SOCKET c = ::accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      char buf[16384];
      size_t echoed = 0;
      for (;;) {
        const int n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        for (int off = 0; off < n;) off += ::send(c, buf + off, n - off, 0);
        echoed += static_cast<size_t>(n);
        if (close_after != 0 && echoed >= close_after) break;
      }
      ::shutdown(c, SD_SEND);
      ::closesocket(c);
    });
  }
  ~EchoServer() {
    ::closesocket(listener_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  SOCKET listener_;
  std::thread thread_;
};

TEST(Listener, PipeProperties) {
  const std::string name = TestPipeName("props");
  auto l = platform::ListenPipe(name);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l.value()->Addr(), name);

  auto client = OpenPipeClient(name, GENERIC_READ | GENERIC_WRITE | READ_CONTROL);
  ASSERT_TRUE(client.valid());
  DWORD flags = 0, out_size = 0, in_size = 0, max_instances = 0;
  ASSERT_TRUE(::GetNamedPipeInfo(client.get(), &flags, &out_size, &in_size, &max_instances));
  EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, 0ul);  // a byte stream
  EXPECT_EQ(out_size, 65536ul);
  EXPECT_EQ(in_size, 65536ul);
  // Unlimited instances: Windows reports PIPE_UNLIMITED_INSTANCES, Wine all bits set.
  EXPECT_TRUE(max_instances == PIPE_UNLIMITED_INSTANCES || max_instances == 0xFFFFFFFF)
      << "max instances " << max_instances;

  // Exactly the access list asked for: protected, Local System and Administrators only.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::GetSecurityInfo(client.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, &sd) == ERROR_SUCCESS);
  wchar_t* text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  const std::string sddl = win32::Narrow(text);
  ::LocalFree(text);
  ::LocalFree(sd);
  // Windows may store the generic right mapped to the pipe's specific ones (FA).
  EXPECT_TRUE(sddl == "D:P(A;;GA;;;SY)(A;;GA;;;BA)" || sddl == "D:P(A;;FA;;;SY)(A;;FA;;;BA)")
      << sddl;
  l.value()->Close();
}

TEST(Listener, PipeIsFirstInstanceOnly) {
  const std::string name = TestPipeName("first");
  auto first = platform::ListenPipe(name);
  ASSERT_TRUE(first.ok());
  auto second = platform::ListenPipe(name);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().SysCode(), static_cast<long>(ERROR_ACCESS_DENIED));
  // The name's holder, this very process, is named after the system's reason.
  EXPECT_EQ(
      second.error().Text().rfind(win32::SystemMessage(ERROR_ACCESS_DENIED) + ", held by ", 0), 0u)
      << second.error().Text();
  EXPECT_NE(second.error().Text().find(" pid=" + std::to_string(::GetCurrentProcessId())),
            std::string::npos)
      << second.error().Text();

  // Close releases the name at once, also when the listener was never served.
  first.value()->Close();
  first.value()->Close();  // a second close is harmless
  auto again = platform::ListenPipe(name);
  EXPECT_TRUE(again.ok());
}

TEST(Listener, TcpBusyPort) {
  uint16_t port = 0;
  const SOCKET held = ListenLoopback(port);
  int waits = 0;
  auto l = platform::ListenTcp("127.0.0.1:" + std::to_string(port), [&] {
    ++waits;
    return false;  // gives up at the first report instead of after 30 s
  });
  ::closesocket(held);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(l.error().SysCode(), static_cast<long>(WSAEADDRINUSE));
  EXPECT_EQ(l.error().Text(), "bind: " + win32::SystemMessage(WSAEADDRINUSE));
}

// A port that is freed while the bind waits (the previous run's last connections ending) is bound
// after all, and the wait is reported about once a second meanwhile, for the service's
// start-pending checkpoints.
TEST(Listener, TcpWaitsForAPortInUseAndSaysSo) {
  uint16_t port = 0;
  SOCKET held = ListenLoopback(port);
  int waits = 0;
  auto l = platform::ListenTcp("127.0.0.1:" + std::to_string(port), [&] {
    if (++waits == 3) {
      ::closesocket(held);
      held = INVALID_SOCKET;
    }
    return true;
  });
  if (held != INVALID_SOCKET) ::closesocket(held);
  ASSERT_TRUE(l.ok()) << (l.ok() ? "" : l.error().Text());
  EXPECT_EQ(l.value()->Addr(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(waits, 3);
}

// What a refused bind says: a port in an excluded range (WSAEACCES and nobody listening) is named
// as such, since the system's own message ("access denied") sends an administrator the wrong way.
TEST(Listener, TcpBindErrorText) {
  const DWORD self = ::GetCurrentProcessId();
  const std::string held_by = ", held by ";
  const struct {
    DWORD err;
    DWORD holder;
    std::string want;
  } cases[] = {
      {WSAEACCES, 0, platform::kPortReservedText},
      {WSAEADDRINUSE, 0, "bind: " + win32::SystemMessage(WSAEADDRINUSE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto e = win32::TcpBindError(c.err, c.holder);
    EXPECT_EQ(e.Text(), c.want);
    EXPECT_EQ(e.SysCode(), static_cast<long>(c.err));
  }
  EXPECT_EQ(std::string(platform::kPortReservedText),
            "port is reserved by the system (netsh int ipv4 show excludedportrange protocol=tcp)");
  // Somebody listens: then it is theirs, whichever of the two errors the system gave.
  for (const DWORD err : {static_cast<DWORD>(WSAEACCES), static_cast<DWORD>(WSAEADDRINUSE)}) {
    const std::string text = win32::TcpBindError(err, self).Text();
    EXPECT_EQ(text.rfind("bind: " + win32::SystemMessage(err) + held_by, 0), 0u) << text;
    EXPECT_NE(text.find("pid=" + std::to_string(self)), std::string::npos) << text;
  }
}

// Once the stop has begun the helper never ends a client's TCP connection first: the end that
// sends the first FIN keeps the port in TIME_WAIT, which exclusive use counts, and the next start
// could not bind it. The server's end is held back until the client ends its side or the last
// step of the stop closes what is left (with a reset on Windows; Wine closes in order whatever the
// linger setting), and the port is free at once afterwards.
TEST(Listener, StopNeverEndsAClientConnectionFirst) {
  uint16_t upstream_port = 0;
  const SOCKET upstream = ListenLoopback(upstream_port);
  ASSERT_NE(upstream, INVALID_SOCKET);
  platform::ConnectionHost host;
  platform::ServerEntry entry;
  entry.loopback_port = upstream_port;
  host.Attach(entry);
  auto tcp = platform::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  const std::string addr = tcp.value()->Addr();
  const auto port = static_cast<uint16_t>(std::stoi(addr.substr(10)));
  std::thread serving([&] { EXPECT_FALSE(tcp.value()->Serve(host)); });

  const SOCKET client = ConnectLoopback(port);
  ASSERT_NE(client, INVALID_SOCKET);
  const SOCKET server = ::accept(upstream, nullptr, nullptr);  // the relay's connection
  ASSERT_NE(server, INVALID_SOCKET);
  char b = 'x';
  ASSERT_EQ(::send(client, &b, 1, 0), 1);
  ASSERT_EQ(::recv(server, &b, 1, 0), 1);

  // The server's graceful stop: a last word, then it ends the connection.
  host.Detach();
  b = 'g';
  ASSERT_EQ(::send(server, &b, 1, 0), 1);
  ::shutdown(server, SD_SEND);
  ::closesocket(server);
  ASSERT_EQ(::recv(client, &b, 1, 0), 1);
  EXPECT_EQ(b, 'g');
  auto rest = std::async(std::launch::async, [&] { return ::recv(client, &b, 1, 0); });
  EXPECT_EQ(rest.wait_for(std::chrono::seconds(1)), std::future_status::timeout)
      << "the helper ended the client's connection first";

  tcp.value()->Close();
  serving.join();
  host.CloseAll();
  EXPECT_LE(rest.get(), 0);
  ::closesocket(client);
  ::closesocket(upstream);
  auto again = platform::ListenTcp(addr, [] { return false; });
  EXPECT_TRUE(again.ok()) << again.error().Text();
}

// Serve ends without an error when closed, connections made without an attached server are
// closed at once, and the endpoint is free again afterwards.
TEST(Listener, ServeUntilClosed) {
  platform::ConnectionHost host;
  auto tcp = platform::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  const std::string addr = tcp.value()->Addr();
  ASSERT_TRUE(addr.rfind("127.0.0.1:", 0) == 0 && addr != "127.0.0.1:0");
  const auto port = static_cast<uint16_t>(std::stoi(addr.substr(10)));
  const std::string pipe_name = TestPipeName("serve");
  auto pipe = platform::ListenPipe(pipe_name);
  ASSERT_TRUE(pipe.ok());

  halvorn::MaybeError tcp_err = halvorn::Error("not returned");
  halvorn::MaybeError pipe_err = halvorn::Error("not returned");
  std::thread tcp_serving([&] { tcp_err = tcp.value()->Serve(host); });
  std::thread pipe_serving([&] { pipe_err = pipe.value()->Serve(host); });

  const SOCKET c = ConnectLoopback(port);
  ASSERT_TRUE(c != INVALID_SOCKET);
  char b = 0;
  // Refused: closed without a byte (reset on Windows, so that no TIME_WAIT holds the port).
  EXPECT_LE(::recv(c, &b, 1, 0), 0);
  ::closesocket(c);

  auto pc = OpenPipeClient(pipe_name, GENERIC_READ | GENERIC_WRITE);
  ASSERT_TRUE(pc.valid());
  DWORD n = 0;
  EXPECT_FALSE(::ReadFile(pc.get(), &b, 1, &n, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));

  tcp.value()->Close();
  pipe.value()->Close();
  tcp_serving.join();
  pipe_serving.join();
  EXPECT_FALSE(tcp_err);
  EXPECT_FALSE(pipe_err);
  EXPECT_TRUE(ConnectLoopback(port) == INVALID_SOCKET);
  EXPECT_TRUE(platform::ListenPipe(pipe_name).ok());
}

// TCP to TCP: a megabyte each way, and the client's half-close travels to the upstream and its
// close back to the client, so both see the whole stream and then its end.
TEST(Listener, RelayTcpHalfClose) {
  EchoServer upstream;
  uint16_t front_port = 0;
  const SOCKET front = ListenLoopback(front_port);
  win32::RelayGroup relays;
  const SOCKET client = ConnectLoopback(front_port);
  ASSERT_TRUE(client != INVALID_SOCKET);
  const SOCKET accepted = ::accept(front, nullptr, nullptr);
  ::closesocket(front);
  ASSERT_TRUE(accepted != INVALID_SOCKET);
  relays.Start(win32::SocketStream(accepted), upstream.port(), std::nullopt);

  const std::string data = Pattern(1 << 20);
  std::thread writer([&] {
    for (size_t off = 0; off < data.size();) {
      const int n = ::send(client, data.data() + off, static_cast<int>(data.size() - off), 0);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    ::shutdown(client, SD_SEND);
  });
  std::string got;
  char buf[65536];
  for (;;) {
    const int n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) {
      EXPECT_EQ(n, 0);  // an orderly end, not a reset
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::closesocket(client);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  for (int i = 0; i < 200 && relays.Live() > 0; ++i) ::Sleep(10);
  EXPECT_EQ(relays.Live(), 0);
}

// Pipe to TCP: the pipe has no half-close, so the relay ends when the upstream closes; what was
// written to the pipe before must still reach the client, followed by the end of the stream.
TEST(Listener, RelayPipeDeliversEverythingBeforeClosing) {
  const std::string data = Pattern(3 << 20);
  EchoServer upstream(data.size());
  const std::string name = TestPipeName("relay");
  win32::UniqueHandle server(::CreateNamedPipeW(
      win32::Widen(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr));
  ASSERT_TRUE(server.valid());
  auto client = OpenPipeClient(name, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
  ASSERT_TRUE(client.valid());
  win32::RelayGroup relays;
  relays.Start(win32::PipeStream(std::move(server)), upstream.port(), std::nullopt);

  std::thread writer([&] {
    std::string rest = data;
    DWORD n = 0;
    for (size_t off = 0; off < rest.size(); off += n) {
      if (!PipeIo(client.get(), true, rest.data() + off, static_cast<DWORD>(rest.size() - off),
                  n)) {
        return;
      }
    }
  });
  std::string got;
  char buf[65536];
  DWORD n = 0;
  while (PipeIo(client.get(), false, buf, sizeof buf, n) && n > 0) got.append(buf, n);
  const DWORD end = ::GetLastError();
  writer.join();
  EXPECT_EQ(end, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  for (int i = 0; i < 200 && relays.Live() > 0; ++i) ::Sleep(10);
  EXPECT_EQ(relays.Live(), 0);
}

}  // namespace
