// Another user took the pipe's name or the port while the service was stopped: the helper does
// not start, and its error names who holds the endpoint.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/helper_process.h"

namespace halvorn::testing {
namespace {

constexpr uid_t kNobody = 65534;

// A process of uid 65534 listening on `port` (0: none) and on the socket file `path` ("": none).
class Squatter {
 public:
  Squatter(int port, const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      if (port != 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
          ::_exit(3);
        }
      }
      if (!path.empty()) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un u{};
        u.sun_family = AF_UNIX;
        path.copy(u.sun_path, sizeof u.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0 || ::listen(fd, 1) != 0) {
          ::_exit(3);
        }
      }
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ok_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Squatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST(Squatting, TheStartErrorNamesWhoHoldsTheEndpoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  TempDir prefix;
  // The pipe's folder as a careless earlier install may have left it: anyone may create in it.
  std::filesystem::create_directories(prefix.path() + "/pipe");
  ASSERT_EQ(::chmod(prefix.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((prefix.path() + "/pipe").c_str(), 0777), 0);
  const int port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* what;
    int port;
    std::string path, want;
  };
  const Case cases[] = {
      {"the port", port, "", "listen tcp " + addr + ": bind: address already in use, held by "},
      {"the pipe's name", 0, prefix.path() + "/pipe/halvorn-pm",
       R"(listen pipe \\\\.\\pipe\\halvorn-pm: bind: address already in use, held by )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Squatter squatter(c.port, c.path);
    ASSERT_TRUE(squatter.ok());
    HelperProcess p({.args = {},
                     .env = {{"HALVORN_TCP_ADDR", addr}},
                     .prefix = prefix.path(),
                     .wait_listening = false});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Stderr().find(c.want + "nobody(65534) pid=" + std::to_string(squatter.pid()) +
                              "\""),
              std::string::npos)
        << p.Stderr();
  }
}

}  // namespace
}  // namespace halvorn::testing
