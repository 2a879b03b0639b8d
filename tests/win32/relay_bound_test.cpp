// What a local user's many connections may cost the Windows listeners and relays, and what a
// stop leaves behind: pipe instances, threads, the cap on live relays, reset connections.
#include <winsock2.h>
//
#include <windows.h>
//
#include <gtest/gtest.h>
#include <tlhelp32.h>
#include <ws2tcpip.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "endpoints.h"
#include "platform/net/listener.h"
#include "platform/net/relay_win32.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace {

using halvorn::testing::ConnectLoopback;
using halvorn::testing::ListenLoopback;
using halvorn::testing::TestPipeName;

namespace platform = halvorn::platform;
namespace win32 = halvorn::platform::win32;

// A client of the pipe, waiting while every instance is busy.
win32::UniqueHandle OpenPipe(const std::string& name) {
  const std::wstring w = win32::Widen(name);
  for (int attempt = 0; attempt < 50; ++attempt) {
    win32::UniqueHandle h(::CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    if (h.valid() || ::GetLastError() != ERROR_PIPE_BUSY) return h;
    ::WaitNamedPipeW(w.c_str(), 100);
  }
  return {};
}

uint16_t PortOf(const std::string& addr) {
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// One byte there and back: the connection is relayed to the echoing upstream.
bool RoundTrip(SOCKET s, char c) {
  char got = 0;
  return ::send(s, &c, 1, 0) == 1 && ::recv(s, &got, 1, 0) == 1 && got == c;
}

bool RoundTrip(HANDLE pipe, char c) {
  char got = 0;
  DWORD n = 0;
  return ::WriteFile(pipe, &c, 1, &n, nullptr) && n == 1 &&
         ::ReadFile(pipe, &got, 1, &n, nullptr) && n == 1 && got == c;
}

// The upstream of the relays: echoes on any number of connections from one thread, so that the
// test's own threads stay few. Best effort: what does not fit into a connection at once is
// dropped, so a client that never reads cannot stall it.
class Upstream {
 public:
  Upstream() : listener_(ListenLoopback(port_)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Upstream() {
    stop_ = true;
    thread_.join();
    for (SOCKET c : conns_) ::closesocket(c);
    ::closesocket(listener_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void Run() {
    u_long non_blocking = 1;
    ::ioctlsocket(listener_, FIONBIO, &non_blocking);
    std::vector<char> buf(65536);
    while (!stop_) {
      std::vector<WSAPOLLFD> fds{{listener_, POLLRDNORM, 0}};
      for (SOCKET c : conns_) fds.push_back({c, POLLRDNORM, 0});
      if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), 20) <= 0) continue;
      std::vector<SOCKET> open;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0 || Echo(fds[i].fd, buf)) {
          open.push_back(fds[i].fd);
        } else {
          ::closesocket(fds[i].fd);
        }
      }
      for (SOCKET c;
           fds[0].revents != 0 && (c = ::accept(listener_, nullptr, nullptr)) != INVALID_SOCKET;) {
        ::ioctlsocket(c, FIONBIO, &non_blocking);
        open.push_back(c);
        ++accepted_;
      }
      conns_ = std::move(open);
    }
  }

  // False once the connection has ended.
  static bool Echo(SOCKET c, std::vector<char>& buf) {
    const int n = ::recv(c, buf.data(), static_cast<int>(buf.size()), 0);
    if (n > 0) ::send(c, buf.data(), n, 0);
    return n > 0 || (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK);
  }

  uint16_t port_ = 0;
  SOCKET listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<SOCKET> conns_;
  std::thread thread_;
};

// The helper's listeners, served as the server does, relaying to `upstream`.
class Served {
 public:
  explicit Served(const Upstream& upstream) {
    tcp_ = std::move(platform::ListenTcp("127.0.0.1:0").value());
    pipe_name_ = TestPipeName("bound");
    pipe_ = std::move(platform::ListenPipe(pipe_name_).value());
    platform::ServerEntry entry;
    entry.loopback_port = upstream.port();
    host_.Attach(std::move(entry));
    for (auto* l : {tcp_.get(), pipe_.get()}) {
      serving_.emplace_back([this, l] {
        if (auto err = l->Serve(host_)) ADD_FAILURE() << l->Addr() << ": " << err->Text();
      });
    }
  }
  // The server's stop: no more connections, endpoints closed, then whatever is still open ends.
  ~Served() { Stop(); }
  void Stop() {
    if (serving_.empty()) return;
    host_.Detach();
    tcp_->Close();
    pipe_->Close();
    for (auto& t : serving_) t.join();
    serving_.clear();
    host_.CloseAll();
  }
  uint16_t tcp_port() const { return PortOf(tcp_->Addr()); }
  const std::string& pipe_name() const { return pipe_name_; }

 private:
  platform::ConnectionHost host_;
  std::unique_ptr<platform::Listener> tcp_, pipe_;
  std::string pipe_name_;
  std::vector<std::thread> serving_;
};

int ThreadsOfThisProcess() {
  const win32::UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  int n = 0;
  for (BOOL ok = ::Thread32First(snap.get(), &e); ok; ok = ::Thread32Next(snap.get(), &e)) {
    if (e.th32OwnerProcessID == ::GetCurrentProcessId()) ++n;
  }
  return n;
}

// Clients arriving together each find a listening instance, even before anything serves; with a
// single instance the second would get ERROR_PIPE_BUSY.
TEST(RelayBound, PipeHasSeveralInstancesListening) {
  const std::string name = TestPipeName("instances");
  auto l = platform::ListenPipe(name);
  ASSERT_TRUE(l.ok());
  std::vector<win32::UniqueHandle> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back(::CreateFileW(win32::Widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(clients.back().valid())
        << "client " << i << ": " << win32::SystemMessage(::GetLastError());
  }
  l.value()->Close();
}

// Many relayed connections, on both endpoints, all working at once, cost the process a few
// threads, not two each. Few of them are TCP: under Wine each accepted socket's owner lookup scans
// every process's descriptors, about a second apiece once hundreds of sockets are open.
TEST(RelayBound, ThreadsStayFewWithManyConnections) {
  constexpr int kPipes = 100;
  constexpr int kSockets = 8;
  Upstream upstream;
  Served served(upstream);
  const int before = ThreadsOfThisProcess();

  std::vector<SOCKET> sockets;
  std::vector<win32::UniqueHandle> pipes;
  for (int i = 0; i < kPipes; ++i) {
    pipes.push_back(OpenPipe(served.pipe_name()));
    ASSERT_TRUE(pipes.back().valid())
        << "pipe client " << i << ": " << win32::SystemMessage(::GetLastError());
  }
  for (int i = 0; i < kSockets; ++i) {
    sockets.push_back(ConnectLoopback(served.tcp_port()));
    ASSERT_NE(sockets.back(), INVALID_SOCKET) << "tcp client " << i;
  }
  // Every one relayed, and all still open.
  for (int i = 0; i < kPipes; ++i) {
    EXPECT_TRUE(RoundTrip(pipes[i].get(), static_cast<char>('A' + i % 26))) << "pipe client " << i;
  }
  for (int i = 0; i < kSockets; ++i) {
    EXPECT_TRUE(RoundTrip(sockets[i], static_cast<char>('a' + i % 26))) << "tcp client " << i;
  }
  EXPECT_EQ(upstream.accepted(), kPipes + kSockets);
  const int during = ThreadsOfThisProcess();
  EXPECT_LE(during - before, 2 * win32::kRelayThreads)
      << before << " threads before, " << during << " with " << kPipes + kSockets << " relays";

  served.Stop();
  for (SOCKET s : sockets) ::closesocket(s);
}

// Beyond the cap a new connection is reset at once; a place freed is taken again.
TEST(RelayBound, CapTurnsAwayConnectionsBeyondIt) {
  constexpr int kCap = 4;
  Upstream upstream;
  uint16_t front_port = 0;
  const SOCKET front = ListenLoopback(front_port);
  win32::RelayGroup relays(kCap);
  const auto relayed = [&] {
    const SOCKET c = ConnectLoopback(front_port);
    relays.Start(win32::SocketStream(::accept(front, nullptr, nullptr)), upstream.port(),
                 std::nullopt);
    return c;
  };
  std::vector<SOCKET> clients;
  for (int i = 0; i <= kCap; ++i) clients.push_back(relayed());
  EXPECT_EQ(relays.Live(), kCap);
  for (int i = 0; i < kCap; ++i) EXPECT_TRUE(RoundTrip(clients[i], 'x')) << "client " << i;
  // Turned away at once: the connection ends (a reset on Windows; Wine closes abortive sockets
  // gracefully) instead of waiting out the client's read timeout.
  char b = 0;
  const ULONGLONG asked = ::GetTickCount64();
  EXPECT_LE(::recv(clients[kCap], &b, 1, 0), 0);
  EXPECT_LT(::GetTickCount64() - asked, 2000u);

  ::closesocket(clients[0]);
  for (int i = 0; i < 200 && relays.Live() == kCap; ++i) ::Sleep(10);
  EXPECT_EQ(relays.Live(), kCap - 1);
  clients[0] = relayed();
  EXPECT_TRUE(RoundTrip(clients[0], 'y'));
  EXPECT_EQ(relays.Live(), kCap);
  for (SOCKET c : clients) ::closesocket(c);
  ::closesocket(front);
}

// One user's share of a group is capped; another user's connections are still relayed, and a
// place a user frees is that user's again.
TEST(RelayBound, PerUserCapLeavesOtherUsersTheirPlaces) {
  constexpr int kPerUser = 3;
  Upstream upstream;
  uint16_t front_port = 0;
  const SOCKET front = ListenLoopback(front_port);
  win32::RelayGroup relays(win32::kMaxLiveRelays, kPerUser);
  const auto relayed = [&](const char* user) {
    const SOCKET c = ConnectLoopback(front_port);
    halvorn::Caller caller;
    caller.user = user;
    caller.account = user;  // what the share counts by
    caller.pid = 1;
    relays.Start(win32::SocketStream(::accept(front, nullptr, nullptr)), upstream.port(), caller);
    return c;
  };
  std::vector<SOCKET> alice;
  for (int i = 0; i <= kPerUser; ++i) alice.push_back(relayed("HOST\\alice"));
  const SOCKET bob = relayed("HOST\\bob");
  EXPECT_EQ(relays.Live(), kPerUser + 1);
  for (int i = 0; i < kPerUser; ++i) EXPECT_TRUE(RoundTrip(alice[i], 'x')) << "alice " << i;
  EXPECT_TRUE(RoundTrip(bob, 'b'));
  char b = 0;
  EXPECT_LE(::recv(alice[kPerUser], &b, 1, 0), 0);  // turned away at once

  ::closesocket(alice[0]);
  for (int i = 0; i < 200 && relays.Live() == kPerUser + 1; ++i) ::Sleep(10);
  alice[0] = relayed("HOST\\alice");
  EXPECT_TRUE(RoundTrip(alice[0], 'y'));
  EXPECT_EQ(relays.Live(), kPerUser + 1);
  for (SOCKET c : alice) ::closesocket(c);
  ::closesocket(bob);
  ::closesocket(front);
}

// An idle relay between sockets waits for data with no buffer: a thousand idle connections cost
// sockets, not 128 KiB each. Bytes still flow both ways, a large reply whole.
TEST(RelayBound, IdleSocketRelaysHoldNoBuffers) {
  constexpr int kClients = 16;
  Upstream upstream;
  uint16_t front_port = 0;
  const SOCKET front = ListenLoopback(front_port);
  win32::RelayGroup relays;
  std::vector<SOCKET> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(ConnectLoopback(front_port));
    relays.Start(win32::SocketStream(::accept(front, nullptr, nullptr)), upstream.port(),
                 std::nullopt);
  }
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(RoundTrip(clients[i], 'a')) << "client " << i;
  const std::string big(100 * 1024, 'z');
  ASSERT_EQ(::send(clients[0], big.data(), static_cast<int>(big.size()), 0),
            static_cast<int>(big.size()));
  std::string back;
  char buf[65536];
  while (back.size() < big.size()) {
    const int n = ::recv(clients[0], buf, sizeof buf, 0);
    if (n <= 0) break;
    back.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(back, big);
  // Every byte has been passed on both ways: all relays are idle again.
  for (int i = 0; i < 200 && relays.Buffers() > 0; ++i) ::Sleep(10);
  EXPECT_EQ(relays.Buffers(), 0);
  EXPECT_EQ(relays.Live(), kClients);
  for (SOCKET c : clients) ::closesocket(c);
  ::closesocket(front);
}

// At the end of a stop the connections still open are ended (reset, on Windows: Wine closes
// them gracefully whatever the linger setting): the client learns it at once, and nothing of ours
// keeps the port, so the next run binds it straight away, even when a client that never reads
// left data on its way.
TEST(RelayBound, StopResetsConnectionsLeftOpen) {
  Upstream upstream;
  auto served = std::make_unique<Served>(upstream);
  const uint16_t port = served->tcp_port();
  const SOCKET idle = ConnectLoopback(port);
  ASSERT_TRUE(RoundTrip(idle, 'i'));
  const SOCKET stuck = ConnectLoopback(port, 4096);
  ASSERT_NE(stuck, INVALID_SOCKET);
  const std::string flood(8 << 20, 'f');
  for (size_t off = 0; off < flood.size();) {
    const int n = ::send(stuck, flood.data() + off, static_cast<int>(flood.size() - off), 0);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  ::Sleep(200);  // the echo backs up towards the client that does not read

  served.reset();
  char b = 0;
  const ULONGLONG stopped = ::GetTickCount64();
  EXPECT_LE(::recv(idle, &b, 1, 0), 0);
  EXPECT_LT(::GetTickCount64() - stopped, 2000u);
  const ULONGLONG started = ::GetTickCount64();
  auto again = platform::ListenTcp("127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(again.ok()) << again.error().Text();
  EXPECT_LT(::GetTickCount64() - started, 1000u) << "the bind had to wait for the port";
  ::closesocket(idle);
  ::closesocket(stuck);
}

}  // namespace
