// halvorn-pmctl against an endpoint another user took while the service was stopped: it names
// who serves it and sends nothing, not even the start of a connection, let alone a secret.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "run_pmctl.h"

namespace halvorn::testing {
namespace {

constexpr uid_t kNobody = 65534;

// A listener run by uid 65534 on a TCP port and on the pipe's stand-in socket. It accepts
// connections (or, told not to, leaves them waiting), and when asked what it received, takes in
// whatever is still waiting and answers every byte that reached it.
class Squatter {
 public:
  Squatter(int port, const std::string& socket_path, bool accept) {
    int ready[2], control[2], got[2];
    if (::pipe(ready) != 0 || ::pipe(control) != 0 || ::pipe2(got, O_NONBLOCK) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(control[1]);
      ::close(got[0]);
      Run(port, socket_path, accept, ready[1], control[0], got[1]);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(control[0]);
    ::close(got[1]);
    ready_ = ready[0];
    control_ = control[1];
    got_ = got[0];
    char c = 0;
    ok_ = ::read(ready_, &c, 1) == 1;
  }
  ~Squatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {ready_, control_, got_}) ::close(fd);
  }

  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  // Everything received, once every client has gone. Ends the squatter.
  std::string Received() {
    (void)!::write(control_, "q", 1);
    char c = 0;
    if (::read(ready_, &c, 1) != 1) return "(no answer from the squatter)";
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(got_, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
  }

 private:
  // In the child: system calls only from here on.
  static void Run(int port, const std::string& socket_path, bool accept, int ready, int control,
                  int got) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int ux = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    socket_path.copy(u.sun_path, sizeof u.sun_path - 1);
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp, 8) != 0 ||
        ::bind(ux, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0 || ::listen(ux, 8) != 0) {
      ::_exit(3);
    }
    (void)!::write(ready, "r", 1);
    int conns[32];
    int n = 0;
    const auto take = [&] {
      for (int l : {tcp, ux}) {
        for (int c; n < 32 && (c = ::accept(l, nullptr, nullptr)) >= 0;) conns[n++] = c;
      }
    };
    // Accepted connections are read only at the end: until then they look served but silent.
    pollfd fds[3] = {{control, POLLIN, 0}, {tcp, POLLIN, 0}, {ux, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, accept ? 3 : 1, -1) < 0) continue;
      if (fds[0].revents != 0) break;
      take();
    }
    take();
    for (int i = 0; i < n; ++i) {
      ::fcntl(conns[i], F_SETFL, 0);
      char buf[4096];
      for (ssize_t len; (len = ::read(conns[i], buf, sizeof buf)) > 0;) {
        (void)!::write(got, buf, static_cast<size_t>(len));
      }
    }
    (void)!::write(ready, "d", 1);
  }

  pid_t pid_ = -1;
  int ready_ = -1, control_ = -1, got_ = -1;
  bool ok_ = false;
};

class ServerCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    // The squatter may create the pipe's socket: the name was free while the service was stopped.
    std::filesystem::create_directories(prefix_.path() + "/pipe");
    ASSERT_EQ(::chmod(prefix_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((prefix_.path() + "/pipe").c_str(), 0777), 0);
  }

  PmctlRun RunWithSecret(const std::vector<std::string>& endpoint) {
    std::vector<std::string> args = endpoint;
    for (const char* a :
         {"-password-stdin", "ImportMachineCertificate", R"(pfx_file: "C:\\a.pfx")"}) {
      args.push_back(a);
    }
    return RunPmctl(args, {{"HALVORN_PREFIX", prefix_.path()}}, "s3cret\n");
  }

  TempDir prefix_;
  int port_ = FreePort();
  std::string tcp_ = "127.0.0.1:" + std::to_string(port_);
  std::string socket_ = prefix_.path() + "/pipe/halvorn-pm";
};

TEST_F(ServerCheck, AnotherUsersListenerIsNamedAndSentNothing) {
  Squatter squatter(port_, socket_, /*accept=*/true);
  ASSERT_TRUE(squatter.ok());
  struct Case {
    std::vector<std::string> endpoint;
    std::string name;
  };
  const Case cases[] = {{{"-addr", tcp_}, tcp_}, {{"-pipe"}, socket_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = RunWithSecret(c.endpoint);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "halvorn-pmctl: " + c.name + " is served by nobody(65534) (pid " +
                           std::to_string(squatter.pid()) + "), not by the service\n");
  }
  EXPECT_EQ(squatter.Received(), "");
}

// A connection the squatter leaves unaccepted has no owner the client could check: the client
// gives up rather than send into it.
TEST_F(ServerCheck, AListenerThatDoesNotAcceptIsSentNothing) {
  Squatter squatter(port_, socket_, /*accept=*/false);
  ASSERT_TRUE(squatter.ok());
  const auto run = RunWithSecret({"-addr", tcp_});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "halvorn-pmctl: " + tcp_ + ": the process serving it cannot be told\n");
  EXPECT_EQ(squatter.Received(), "");
}

}  // namespace
}  // namespace halvorn::testing
