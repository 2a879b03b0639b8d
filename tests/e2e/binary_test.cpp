#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "support/helper_process.h"

namespace halvorn::testing {
namespace {

namespace pb = ::halvorn::pm::windows::v1;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(Binary, InteractiveRunServesBothEndpointsAndStopsOnInterrupt) {
  for (const int sig : {SIGINT, SIGTERM}) {
    HelperProcess p;
    const auto lines = Lines(p.Stderr());
    ASSERT_GE(lines.size(), 2u) << p.Stderr();
    EXPECT_EQ(lines[0], "running interactively (not as a Windows service)");
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex(
            R"(time=\S+ level=INFO msg="halvorn-pm listening" addr="\\\\\\\\\.\\\\pipe\\\\halvorn-pm, 127\.0\.0\.1:\d+" version=\S+)")))
        << lines[1];

    for (int endpoint = 0; endpoint < 2; ++endpoint) {
      auto stub = endpoint == 0 ? p.TcpStub() : p.PipeStub();
      grpc::ClientContext cc;
      cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
      pb::StatusWireguardResponse resp;
      const auto st = stub->StatusWireguard(&cc, pb::StatusWireguardRequest(), &resp);
      EXPECT_NE(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
      EXPECT_NE(st.error_code(), grpc::StatusCode::OK);
    }

    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    EXPECT_NE(p.Stderr().find("level=INFO msg=\"shutting down\""), std::string::npos);
    EXPECT_FALSE(Exists(p.pipe_socket())) << "socket file left behind";
  }
}

TEST(Binary, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  };
  const Case cases[] = {
      {{"-foo"}, 2, "flag provided but not defined: -foo"},
      {{"-install=maybe"}, 2, "invalid boolean value \"maybe\" for -install: parse error"},
      {{"-h"}, 0, std::string("Usage of ") + HALVORN_BIN + ":"},
  };
  for (const auto& c : cases) {
    HelperProcess p({.args = c.args, .env = {}, .prefix = "", .wait_listening = false});
    EXPECT_EQ(p.Wait(), c.status);
    const auto lines = Lines(p.Stderr());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.first_line);
    EXPECT_NE(p.Stderr().find("  -socket-group string\n"), std::string::npos);
    EXPECT_EQ(p.Stderr().find("level="), std::string::npos) << "logging began before parsing ended";
  }
}

// The version, and nothing else: no mode runs, nothing is logged.
TEST(Binary, VersionPrintsTheProgramAndItsVersion) {
  for (const char* arg : {"-version", "--version"}) {
    HelperProcess p({.args = {arg}, .env = {}, .prefix = "", .wait_listening = false});
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_TRUE(std::regex_match(p.Stdout(),
                                 std::regex(R"(halvorn-pm 1\.0\.0(\+[0-9a-f]{12}(-dirty)?)?\n)")))
        << p.Stdout();
    EXPECT_EQ(p.Stderr(), "");
  }
}

TEST(Binary, ModeFailureIsOneFatalRecordAndStatus1) {
  // Hold the TCP port so that the interactive run fails.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  HelperProcess p({.args = {"extra", "-install"},
                   .env = {{"HALVORN_TCP_ADDR", addr}},
                   .prefix = "",
                   .wait_listening = false});
  EXPECT_EQ(p.Wait(), 1);
  ::close(fd);
  std::vector<std::string> records;
  for (const auto& l : Lines(p.Stderr())) {
    if (l.rfind("time=", 0) == 0) records.push_back(l);
  }
  ASSERT_EQ(records.size(), 1u) << p.Stderr();
  EXPECT_NE(records[0].find(" level=INFO msg=\"halvorn-pm: listen tcp " + addr +
                            ": bind: address already in use, held by root(0) pid=" +
                            std::to_string(::getpid()) + "\""),
            std::string::npos)
      << records[0];
  // The pipe was released again on the way out.
  EXPECT_FALSE(Exists(p.pipe_socket()));
}

TEST(Binary, OnlyALoopbackTcpAddressIsTaken) {
  // One stray variable must never open the service to the network, in any mode.
  for (const std::string addr : {"0.0.0.0:50999", "192.168.1.10:50999", "localhost:50999",
                                 "127.0.0.1.example:50999", ":50999"}) {
    SCOPED_TRACE(addr);
    HelperProcess p(
        {.args = {}, .env = {{"HALVORN_TCP_ADDR", addr}}, .prefix = "", .wait_listening = false});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Stderr().find("halvorn-pm: listen tcp " + addr + ": not a loopback address"),
              std::string::npos)
        << p.Stderr();
    EXPECT_EQ(p.Stderr().find("halvorn-pm listening"), std::string::npos);
  }
}

}  // namespace
}  // namespace halvorn::testing
