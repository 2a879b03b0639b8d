// Who is calling, as the POSIX listeners learn it when they accept a connection: a real client
// process running as another user.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/net/caller.h"
#include "platform/net/caller_posix.h"
#include "platform/posix/unique_fd_posix.h"
#include "support/temp_dir.h"

namespace halvorn::testing {
namespace {

using platform::UniqueFd;
constexpr uid_t kNobody = 65534;
// A group the client process has that the user database does not give it.
constexpr gid_t kProcessGroup = 4242;

// Forks a child that becomes `uid` with the one supplementary group kProcessGroup, connects to
// `addr` and waits until the parent has looked.
pid_t ConnectAs(uid_t uid, const sockaddr* addr, socklen_t len, int family, const int release[2]) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(release[1]);  // so that the parent closing its end releases us
  const gid_t groups[] = {kProcessGroup};
  if (::setgroups(1, groups) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, addr, len) != 0) ::_exit(3);
  char c;
  (void)!::read(release[0], &c, 1);
  ::_exit(0);
}

class PeerCaller : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    ASSERT_EQ(::pipe(release_), 0);
  }
  void TearDown() override {
    if (release_[1] >= 0) ::close(release_[1]);
    if (release_[0] >= 0) ::close(release_[0]);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  int release_[2] = {-1, -1};
  pid_t child_ = -1;
};

TEST_F(PeerCaller, TcpPeerIsTheClientProcessAndItsUser) {
  UniqueFd l(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l.get(), 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len);

  child_ = ConnectAs(kNobody, reinterpret_cast<sockaddr*>(&a), sizeof a, AF_INET, release_);
  UniqueFd conn(::accept(l.get(), nullptr, nullptr));
  ASSERT_GE(conn.get(), 0);
  const auto accepted = platform::posix::TcpPeerCaller(conn.get());
  ASSERT_TRUE(accepted.has_value());
  // As the listener does: recorded at accept, its process found at the connection's first call.
  platform::posix::RememberCaller(conn.get(), *accepted);
  const auto peer = platform::posix::PeerCallerOf("fd:" + std::to_string(conn.get()));
  ASSERT_TRUE(peer.has_value());
  const auto caller = std::optional<Caller>(peer->caller);
  ASSERT_TRUE(caller.has_value());
  EXPECT_EQ(caller->user.substr(caller->user.find('(')), "(65534)");
  EXPECT_EQ(caller->pid, static_cast<uint32_t>(child_));
  EXPECT_EQ(platform::CallerOf("fd:" + std::to_string(conn.get()))->pid, caller->pid);
  EXPECT_EQ(caller->uid, kNobody);
  EXPECT_EQ(caller->account, "65534");
  // The groups are the process's, not the user database's.
  EXPECT_EQ(caller->gid, kNobody);
  EXPECT_EQ(caller->groups, std::vector<uint32_t>{kProcessGroup});
  EXPECT_FALSE(caller->privileged);

  // Its record stays while the connection lives and goes once it is closed.
  const std::string peer_text = "fd:" + std::to_string(conn.get());
  platform::ForgetClosedConnections();
  EXPECT_TRUE(platform::CallerOf(peer_text).has_value());
  conn.Close();
  platform::ForgetClosedConnections();
  EXPECT_FALSE(platform::CallerOf(peer_text).has_value());
}

TEST_F(PeerCaller, UnixPeerIsTheClientProcessAndItsUser) {
  TempDir dir;
  const std::string path = dir / "s";
  UniqueFd l(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::listen(l.get(), 1), 0);

  child_ = ConnectAs(kNobody, reinterpret_cast<sockaddr*>(&a), sizeof a, AF_UNIX, release_);
  UniqueFd conn(::accept(l.get(), nullptr, nullptr));
  ASSERT_GE(conn.get(), 0);
  const auto peer = platform::posix::UnixPeerCaller(conn.get());
  ASSERT_TRUE(peer.has_value());
  const auto caller = std::optional<Caller>(peer->caller);
  ASSERT_TRUE(caller.has_value());
  EXPECT_EQ(caller->Text(), caller->user + " pid=" + std::to_string(child_));
  EXPECT_EQ(caller->user.substr(caller->user.find('(')), "(65534)");
  EXPECT_EQ(caller->gid, kNobody);
  EXPECT_EQ(caller->groups, std::vector<uint32_t>{kProcessGroup});
}

// A client that closed its socket before the accept leaves an orphan, which sock_diag reports as
// uid 0 with inode 0: that is nobody known, not root, and the listener must close it.
TEST(PeerCallerOrphan, OrphanedTcpPeerIsNoCaller) {
  UniqueFd l(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l.get(), 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len);
  {
    UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  UniqueFd conn(::accept(l.get(), nullptr, nullptr));
  ASSERT_GE(conn.get(), 0);
  EXPECT_FALSE(platform::posix::TcpPeerCaller(conn.get()).has_value());
}

// The ids of a process as /proc/<pid>/status lists them: file-system ids are the fourth.
TEST(PeerCallerStatus, GroupsComeFromTheProcessStatus) {
  const std::string status =
      "Name:\tclient\nUid:\t1000\t1000\t1000\t1001\nGid:\t50\t50\t50\t51\n"
      "Groups:\t7 9 4242 \n";
  const auto ids = platform::posix::GroupsFromStatus(status, 1001);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->gid, 51u);
  EXPECT_EQ(ids->groups, (std::vector<gid_t>{7, 9, 4242}));
  EXPECT_EQ(
      platform::posix::GroupsFromStatus("Uid:\t1\t1\t1\t1\nGid:\t2\t2\t2\t2\nGroups:\n", 1)->groups,
      std::vector<gid_t>{});
  // Another user's process, or no groups line: nothing to go by.
  EXPECT_FALSE(platform::posix::GroupsFromStatus(status, 1000).has_value());
  EXPECT_FALSE(platform::posix::GroupsFromStatus("Uid:\t1\t1\t1\t1\nGid:\t2\t2\t2\t2\n", 1));
}

}  // namespace
}  // namespace halvorn::testing
