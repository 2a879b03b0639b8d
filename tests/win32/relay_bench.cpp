// What the Windows relay adds: the same exchanges with a loopback echo server, over a direct TCP
// connection and through a relay (from a TCP client, and from a pipe client as the helper's pipe
// does), in one run, printed as ratios to direct TCP.
//   relay_bench.exe
// Latency: round trips of 64-byte messages. Throughput: 32 MiB sent and echoed back at once.
#include <winsock2.h>
//
#include <windows.h>
//
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "endpoints.h"
#include "platform/net/relay_win32.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace {

namespace win32 = halvorn::platform::win32;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kTripsPerRound = 1000;
constexpr int kMessage = 64;
constexpr size_t kBulk = 32u << 20;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
  std::exit(1);
}

SOCKET ListenLoopback(uint16_t& port) {
  const SOCKET s = halvorn::testing::ListenLoopback(port);
  if (s == INVALID_SOCKET) Die("listen: " + win32::SystemMessage(::WSAGetLastError()));
  return s;
}

SOCKET Connect(uint16_t port) {
  const SOCKET s = halvorn::testing::ConnectLoopback(port);
  if (s == INVALID_SOCKET) Die("connect: " + win32::SystemMessage(::WSAGetLastError()));
  return s;
}

// Echoes every connection, each on its own thread, until the process ends.
class EchoServer {
 public:
  EchoServer() : listener_(ListenLoopback(port_)) {
    std::thread([this] {
      for (;;) {
        const SOCKET c = ::accept(listener_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        std::thread([c] {
          const BOOL on = TRUE;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
          std::vector<char> buf(65536);
          for (int n; (n = ::recv(c, buf.data(), static_cast<int>(buf.size()), 0)) > 0;) {
            for (int off = 0; off < n;) {
              const int sent = ::send(c, buf.data() + off, n - off, 0);
              if (sent <= 0) break;
              off += sent;
            }
          }
          ::closesocket(c);
        }).detach();
      }
    }).detach();
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  SOCKET listener_;
};

// The client end of one connection, read and written from two threads at once.
class Client {
 public:
  virtual ~Client() = default;
  virtual int Send(const char* buf, int size) = 0;  // bytes written, <= 0 on failure
  virtual int Recv(char* buf, int size) = 0;        // bytes read, <= 0 at the end or on failure
};

class SocketClient final : public Client {
 public:
  explicit SocketClient(SOCKET s) : s_(s) {}
  ~SocketClient() override { ::closesocket(s_); }
  int Send(const char* buf, int size) override { return ::send(s_, buf, size, 0); }
  int Recv(char* buf, int size) override { return ::recv(s_, buf, size, 0); }

 private:
  SOCKET s_;
};

// Overlapped, so that a read waiting on one thread does not hold up a write on another.
class PipeClient final : public Client {
 public:
  explicit PipeClient(win32::UniqueHandle h) : h_(std::move(h)) {}
  int Send(const char* buf, int size) override { return Io(true, const_cast<char*>(buf), size); }
  int Recv(char* buf, int size) override { return Io(false, buf, size); }

 private:
  int Io(bool write, char* buf, int size) {
    win32::UniqueHandle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    const auto n_in = static_cast<DWORD>(size);
    const BOOL ok = write ? ::WriteFile(h_.get(), buf, n_in, nullptr, &ov)
                          : ::ReadFile(h_.get(), buf, n_in, nullptr, &ov);
    DWORD n = 0;
    if ((!ok && ::GetLastError() != ERROR_IO_PENDING) ||
        !::GetOverlappedResult(h_.get(), &ov, &n, TRUE)) {
      return -1;
    }
    return static_cast<int>(n);
  }

  win32::UniqueHandle h_;
};

bool SendAll(Client& c, const char* buf, size_t size) {
  while (size > 0) {
    const int n = c.Send(buf, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool RecvAll(Client& c, char* buf, size_t size) {
  while (size > 0) {
    const int n = c.Recv(buf, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

double MicrosPerTrip(Client& c) {
  char msg[kMessage] = {};
  char back[kMessage];
  const auto start = Clock::now();
  for (int i = 0; i < kTripsPerRound; ++i) {
    if (!SendAll(c, msg, sizeof msg) || !RecvAll(c, back, sizeof back)) Die("round trip failed");
  }
  const std::chrono::duration<double, std::micro> d = Clock::now() - start;
  return d.count() / kTripsPerRound;
}

double MiBPerSecond(Client& c) {
  static const std::vector<char> out(kBulk, 'b');
  std::vector<char> in(kBulk);
  const auto start = Clock::now();
  bool sent = false;
  std::thread writer([&] { sent = SendAll(c, out.data(), out.size()); });
  const bool got = RecvAll(c, in.data(), in.size());
  writer.join();
  if (!sent || !got) Die("bulk transfer failed");
  const std::chrono::duration<double> d = Clock::now() - start;
  return static_cast<double>(kBulk) / (1 << 20) / d.count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A connection to `server`, made through `relays` from the front kind given.
std::unique_ptr<Client> Direct(const EchoServer& server, win32::RelayGroup&) {
  return std::make_unique<SocketClient>(Connect(server.port()));
}

std::unique_ptr<Client> ViaTcpRelay(const EchoServer& server, win32::RelayGroup& relays) {
  uint16_t port = 0;
  const SOCKET front = ListenLoopback(port);
  auto client = std::make_unique<SocketClient>(Connect(port));
  const SOCKET accepted = ::accept(front, nullptr, nullptr);
  ::closesocket(front);
  if (accepted == INVALID_SOCKET) Die("accept failed");
  relays.Start(win32::SocketStream(accepted), server.port(), std::nullopt);
  return client;
}

std::unique_ptr<Client> ViaPipeRelay(const EchoServer& server, win32::RelayGroup& relays) {
  static int count = 0;
  const std::wstring name = L"\\\\.\\pipe\\halvorn-relay-bench-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++count);
  win32::UniqueHandle pipe(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr));
  win32::UniqueHandle client(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
  if (!pipe.valid() || !client.valid()) Die(win32::LastError("pipe").Text());
  relays.Start(win32::PipeStream(std::move(pipe)), server.port(), std::nullopt);
  return std::make_unique<PipeClient>(std::move(client));
}

using Connector = std::function<std::unique_ptr<Client>(const EchoServer&, win32::RelayGroup&)>;

struct Figures {
  double us_per_trip;
  double mib_per_s;
};

// Rounds alternate between the ways, so that drift in the machine's load hits all alike; each
// round uses a fresh connection of each way.
std::vector<Figures> Measure(const std::vector<Connector>& ways) {
  EchoServer server;
  win32::RelayGroup relays;
  std::vector<std::vector<double>> trips(ways.size()), rates(ways.size());
  for (int r = 0; r < kRounds; ++r) {
    for (size_t w = 0; w < ways.size(); ++w) {
      auto c = ways[w](server, relays);
      MicrosPerTrip(*c);  // warm-up: the connection and the relay's first reads
      trips[w].push_back(MicrosPerTrip(*c));
      rates[w].push_back(MiBPerSecond(*c));
    }
  }
  std::vector<Figures> out;
  for (size_t w = 0; w < ways.size(); ++w) out.push_back({Median(trips[w]), Median(rates[w])});
  return out;
}

}  // namespace

int main() {
  if (auto err = win32::EnsureWinsock()) Die(err->Text());
  const std::vector<const char*> names = {"direct tcp", "tcp via relay", "pipe via relay"};
  const auto f = Measure({Direct, ViaTcpRelay, ViaPipeRelay});
  std::printf("relay: %d rounds (median), %d round trips of %d bytes, %zu MiB echoed\n", kRounds,
              kTripsPerRound, kMessage, kBulk >> 20);
  for (size_t i = 0; i < f.size(); ++i) {
    std::printf("  %-15s %8.1f us/round trip (x%.2f)  %8.1f MiB/s (x%.2f)\n", names[i],
                f[i].us_per_trip, f[i].us_per_trip / f[0].us_per_trip, f[i].mib_per_s,
                f[i].mib_per_s / f[0].mib_per_s);
  }
  return 0;
}
