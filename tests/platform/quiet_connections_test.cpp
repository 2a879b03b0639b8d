// Accepted connections wait in the listener until their first bytes arrive: a crowd of idle
// connections never reaches the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/net/listener.h"
#include "platform/net/quiet_connections_posix.h"
#include "platform/posix/unique_fd_posix.h"

namespace halvorn::testing {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

UniqueFd Connect(const sockaddr_in& addr) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// The local port of the client socket `fd`, which is the peer port the server sees.
int LocalPort(const UniqueFd& fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int PeerPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Whether the server closed `fd`'s connection within `wait` (the client reads end of file).
bool ClosedByServer(const UniqueFd& fd, std::chrono::milliseconds wait) {
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char c;
  return ::recv(fd.get(), &c, 1, 0) == 0;
}

TEST(QuietConnections, OnlyConnectionsThatSpeakReachTheServer) {
  auto listener = platform::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().Text();
  auto& l = *listener.value();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(l.Addr().substr(l.Addr().rfind(':') + 1))));

  std::mutex mu;
  std::condition_variable cv;
  std::set<int> adopted;  // by the peer's port
  std::vector<UniqueFd> held;
  platform::ConnectionHost host;
  host.Attach(platform::ServerEntry{[&](int fd) {
    std::lock_guard<std::mutex> lock(mu);
    adopted.insert(PeerPort(fd));
    held.emplace_back(fd);
    cv.notify_all();
  }});
  std::thread serving([&] { (void)l.Serve(host); });

  std::vector<UniqueFd> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(Connect(addr));
  UniqueFd gone = Connect(addr);
  const int gone_port = LocalPort(gone);
  gone.Close();  // hangs up without a word
  UniqueFd speaker = Connect(addr);
  ASSERT_EQ(::send(speaker.get(), "PRI", 3, 0), 3);
  const int speaker_port = LocalPort(speaker);
  {
    // Accepted in order: once the last one is adopted, every earlier one was accepted before.
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return adopted.count(speaker_port) == 1; }));
    EXPECT_EQ(adopted.size(), 1u);
    EXPECT_EQ(adopted.count(gone_port), 0u);
  }
  // An idle one that speaks later goes on then.
  ASSERT_EQ(::send(idle[3].get(), "PRI", 3, 0), 3);
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return adopted.count(LocalPort(idle[3])) == 1; }));
    EXPECT_EQ(adopted.size(), 2u);
  }
  // The listener's stop closes those still waiting.
  l.Close();
  serving.join();
  EXPECT_TRUE(ClosedByServer(idle[0], 30s));
}

TEST(QuietConnections, AConnectionSilentPastItsLimitIsClosed) {
  // A listening socket of our own, so that the test holds both ends.
  UniqueFd srv(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(::bind(srv.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(srv.get(), 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(srv.get(), reinterpret_cast<sockaddr*>(&addr), &len);

  platform::posix::QuietConnections quiet(50ms);
  int handed_on = 0;
  const platform::posix::QuietConnections::Ready ready =
      [&](UniqueFd, platform::posix::PeerCaller) { ++handed_on; };
  UniqueFd client = Connect(addr);
  quiet.Add(UniqueFd(::accept4(srv.get(), nullptr, nullptr, SOCK_CLOEXEC)), {}, ready);
  EXPECT_GE(quiet.MsToNextLimit(), 0);
  // Waits as the listener does: until the limit, then settles.
  while (quiet.MsToNextLimit() >= 0) {
    pollfd p{quiet.fd(), POLLIN, 0};
    ::poll(&p, 1, quiet.MsToNextLimit());
    quiet.Settle(ready);
  }
  EXPECT_TRUE(ClosedByServer(client, 30s));
  EXPECT_EQ(handed_on, 0);
}

}  // namespace
}  // namespace halvorn::testing
