/*
 * Checks how service states and exit codes turn into notification texts, which socket addresses
 * are refused, and how the dispatcher behaves from start to stop. The dispatcher tests put an
 * address into NOTIFY_SOCKET before calling Dispatch, which runs a handler around a small server
 * function and returns once the service has ended. Signals go to the test process itself, and the
 * results are read from a NotifyReceiver and the captured plain log.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/service/sd_notify_posix.h"
#include "support/temp_dir.h"
#include "winsvc/fake_dispatcher.h"
#include "winsvc/notify_receiver.h"
#include "winsvc/service_handler.h"

namespace halvorn::winsvc::fakes {
namespace {

using platform::NotifyText;

TEST(NotifyText, EachStateHasItsNotification) {
  struct Case {
    ServiceStatus status;
    std::string text;
  };
  // The last case carries a wait hint, which is sent in microseconds: 30000 ms gives 30000000.
  // Records with a hint of 0 have no such line.
  const Case cases[] = {
      {kStarting, "STATUS=starting"},
      {kRunning, "READY=1\nSTATUS=running"},
      {Status(3, 0), "STOPPING=1\nSTATUS=stopping"},
      {platform::StoppedStatus({false, 0}), "STATUS=stopped\nEXIT_STATUS=0"},
      {platform::StoppedStatus({true, 1}),
       "STATUS=stopped (service-specific exit code 1)\nEXIT_STATUS=1"},
      {platform::StoppedStatus({false, 5}), "STATUS=stopped (exit code 5)\nEXIT_STATUS=5"},
      {{3, 0, 1, 30000, 0, 0, 0}, "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=30000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(NotifyText(c.status), c.text);
}

TEST(NotifySocket, RejectsAddressesThatCannotBeReached) {
  halvorn::testing::TempDir dir;
  struct Case {
    std::string address;
    std::string error;
  };
  // In order: a path that is neither absolute nor abstract, one too long for a socket address, a
  // file that does not exist, and an abstract name that nobody has bound.
  const Case cases[] = {
      {"relative/notify", "notify socket \"relative/notify\": invalid argument"},
      {"/" + std::string(200, 'x'), "invalid argument"},
      {dir / "absent", "no such file or directory"},
      {"@halvorn-nobody-listens-here", "connection refused"},
  };
  for (const auto& c : cases) {
    const auto s = platform::NotifySocket::Connect(c.address);
    ASSERT_FALSE(s.ok()) << c.address;
    EXPECT_NE(s.error().Text().find(c.error), std::string::npos) << s.error().Text();
  }
  // An empty address is no error: it gives a socket that is not enabled.
  EXPECT_FALSE(platform::NotifySocket::Connect("").value().Enabled());
}

// The real dispatcher around the real handler, with a server that serves until stopped.
MaybeError Dispatch(ServerFunc server) {
  handler h(std::move(server));
  return platform::RunServiceDispatcher("halvorn-pm", h);
}

MaybeError ServeUntilStopped(std::shared_ptr<const Context> ctx, const StartProgress& progress) {
  progress.ready();
  ctx->Wait();
  return std::nullopt;
}

TEST(PosixDispatcher, SignalsBecomeControlsAndStatesBecomeNotifications) {
  // The whole life of the service runs twice in one process, so the second round also needs the
  // dispatcher to start again after a finished run.
  for (const bool abstract : {true, false}) {
    SCOPED_TRACE(abstract ? "abstract socket" : "socket file");
    halvorn::testing::TempDir dir;
    NotifyReceiver manager(abstract ? "" : dir.path());
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", manager.address().c_str(), 1), 0);
    PlainCapture plain;

    // Runs on another thread, so that this one can play the service manager while the service is
    // up.
    auto run = std::async(std::launch::async, [] { return Dispatch(ServeUntilStopped); });
    auto m = manager.Receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "STATUS=starting");
    // The dispatcher runs inside the test process, so the sender is this process.
    EXPECT_EQ(m->pid, ::getpid());
    m = manager.Receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "READY=1\nSTATUS=running");

    // Not stop codes: each is logged and the service keeps running.
    for (const int sig : {SIGHUP, SIGUSR1, SIGUSR2}) {
      // Sent only after READY=1 was seen. The default action of these signals would end the test
      // process, so getting past them shows that they are handled.
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Lines accumulate over the loop, so the wait is for 1, 2 and then 3 of them. Waiting before
      // the next signal fixes the order of the lines compared below.
      const size_t want = sig == SIGHUP ? 1 : sig == SIGUSR1 ? 2 : 3;
      while (plain.Lines().size() < want && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    EXPECT_EQ(plain.Lines(),
              (std::vector<std::string>{"unexpected SCM command 129 \u2014 ignoring\n",
                                        "unexpected SCM command 130 \u2014 ignoring\n",
                                        "unexpected SCM command 131 \u2014 ignoring\n"}));
    // A wait of zero only asks for the state: timeout means that the dispatcher has not returned.
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    m = manager.Receive();
    ASSERT_TRUE(m);
    // The stop-pending record's hint of 3000 ms, in microseconds.
    EXPECT_EQ(m->text, "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=3000000");
    m = manager.Receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "STATUS=stopped\nEXIT_STATUS=0");
    EXPECT_FALSE(run.get());
    // Nothing may follow the stopped notification.
    EXPECT_FALSE(manager.Receive(std::chrono::milliseconds(100)));
  }
}

TEST(PosixDispatcher, ServerFailureStopsWithItsExitCode) {
  NotifyReceiver manager;
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", manager.address().c_str(), 1), 0);
  PlainCapture plain;
  // Runs on the test's own thread; the notifications wait in the socket until they are read below.
  const auto err = Dispatch([](std::shared_ptr<const Context>, const StartProgress&) -> MaybeError {
    return Error("boom");
  });
  // The process status is systemd's only sign of a failed service.
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "service stopped with service-specific exit code 1");
  // Collects until 200 ms pass without a notification, so an unexpected extra one would show up in
  // the comparison. READY=1 is absent because the server never reported ready.
  std::vector<std::string> texts;
  while (auto m = manager.Receive(std::chrono::milliseconds(200))) texts.push_back(m->text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "STATUS=starting",
                       "STATUS=stopped (service-specific exit code 1)\nEXIT_STATUS=1"}));
  EXPECT_EQ(plain.Events(), (std::vector<std::string>{"4 1 server exited with error: boom",
                                                      "3 4 service stopped"}));
}

TEST(PosixDispatcher, UnreachableManagerFailsAtOnce) {
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", "@halvorn-nobody-listens-here", 1), 0);
  // Set by the server function, to show that the service is not started at all when the manager
  // cannot be reached.
  bool ran = false;
  const auto err =
      Dispatch([&](std::shared_ptr<const Context>, const StartProgress&) -> MaybeError {
        ran = true;
        return std::nullopt;
      });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(),
            "connect to service manager: notify socket \"@halvorn-nobody-listens-here\": "
            "connection refused");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace halvorn::winsvc::fakes
