#include "winsvc/run_as_service.h"

#include <gtest/gtest.h>

#include <mutex>

#include "winsvc/event_log_writer.h"
#include "winsvc/fake_dispatcher.h"

namespace halvorn::winsvc::fakes {
namespace {

struct Event {
  uint16_t type;
  uint16_t category;
  uint32_t id;
  std::string text;
  bool operator==(const Event&) const = default;
};

// Records reported events; `fail` makes every report fail. On release it writes a plain-log line,
// which must no longer reach it.
struct FakeSource final : platform::EventSource {
  std::vector<Event>* events;
  bool* released;
  bool fail = false;

  FakeSource(std::vector<Event>* e, bool* r) : events(e), released(r) {}
  ~FakeSource() override {
    logger::Plain("written while the source is released");
    *released = true;
  }
  MaybeError Report(const platform::Event& e) override {
    if (*released) ADD_FAILURE() << "report through a released source";
    if (fail) return Error("the event log is full", 1502);
    EXPECT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.account, "");
    events->push_back(
        {e.message.type, 0, e.message.code, e.fields.empty() ? "" : e.fields[0].value});
    return std::nullopt;
  }
};

TEST(EventLogWriter, ReportsOneInformationEventPerLine) {
  struct Case {
    std::string in;
    std::string text;
  };
  const Case cases[] = {
      {"unexpected SCM command 2 \u2014 ignoring\n", "unexpected SCM command 2 \u2014 ignoring"},
      {"line\r\n", "line"},
      {"trailing\n\r\n\r", "trailing"},
      {"inner\nbreaks\r\nkept\n", "inner\nbreaks\r\nkept"},
      {"\r\n", ""},
      {"no break", "no break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<Event> events;
    bool released = false;
    FakeSource src(&events, &released);
    eventLogWriter w(&src);
    const auto [n, err] = w.Write(c.in);
    EXPECT_FALSE(err);
    EXPECT_EQ(n, c.in.size());
    EXPECT_EQ(events, (std::vector<Event>{{platform::kEventInformation, 0, 1, c.text}}));
    released = true;  // the fake's own destructor line is not part of this test
  }
}

TEST(EventLogWriter, AFailedReportTakesNothing) {
  std::vector<Event> events;
  bool released = false;
  FakeSource src(&events, &released);
  src.fail = true;
  eventLogWriter w(&src);
  const auto [n, err] = w.Write("lost\n");
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "the event log is full");
  released = true;
}

TEST(RunAsService, PlainLogGoesToTheEventLogWhileTheServiceRuns) {
  auto& log = StructuredLog::Get();
  std::vector<Event> events;
  bool released = false;
  std::string dispatched_name;

  ServiceHost host;
  host.open_event_source =
      [&](const std::string& name) -> Result<std::unique_ptr<platform::EventSource>> {
    EXPECT_EQ(name, "halvorn-pm");
    return std::unique_ptr<platform::EventSource>(std::make_unique<FakeSource>(&events, &released));
  };
  host.run_server = [](std::shared_ptr<const Context>, const StartProgress&) -> MaybeError {
    return Error("boom");
  };
  host.run_dispatcher = [&](const std::string& name, platform::ServiceHandler& h) -> MaybeError {
    dispatched_name = name;
    EXPECT_FALSE(released);
    FakeDispatcher d(h);  // the server fails at once: one event
    const auto exit = d.Exit();
    EXPECT_TRUE(exit.service_specific);
    return Error("dispatcher failed");
  };

  const auto err = RunAsServiceWith(host);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "dispatcher failed");  // returned unchanged
  EXPECT_EQ(dispatched_name, "halvorn-pm");
  EXPECT_TRUE(released);
  // The server's error (an error event of its own message) and the stop.
  EXPECT_EQ(events,
            (std::vector<Event>{{platform::kEventError, 0, 4, "server exited with error: boom"},
                                {platform::kEventInformation, 0, 3, "service stopped"}}));
  // Pointed back at standard error before the release, and the structured log never carried the
  // service's event.
  const std::string text = log.Text();
  EXPECT_NE(text.find("msg=\"written while the source is released\""), std::string::npos) << text;
  EXPECT_EQ(text.find("server exited"), std::string::npos) << text;
}

// Early at boot the event log may not be up yet: the service still reaches the service manager,
// with the plain log (and the reason) on standard error.
TEST(RunAsService, EventLogThatCannotBeOpenedFallsBackToStandardError) {
  auto& log = StructuredLog::Get();
  bool dispatched = false;
  ServiceHost host;
  host.open_event_source =
      [](const std::string&) -> Result<std::unique_ptr<platform::EventSource>> {
    return Error("access is denied", 5);
  };
  host.run_server = [](std::shared_ptr<const Context>, const StartProgress&) -> MaybeError {
    return Error("boom");
  };
  host.run_dispatcher = [&](const std::string& name, platform::ServiceHandler& h) -> MaybeError {
    dispatched = true;
    EXPECT_EQ(name, "halvorn-pm");
    FakeDispatcher d(h);
    EXPECT_TRUE(d.Exit().service_specific);
    return std::nullopt;
  };
  const auto err = RunAsServiceWith(host);
  EXPECT_FALSE(err) << err->Text();
  EXPECT_TRUE(dispatched);
  const std::string text = log.Text();
  EXPECT_NE(text.find("open event log: access is denied"), std::string::npos) << text;
  EXPECT_NE(text.find("server exited with error: boom"), std::string::npos) << text;
}

}  // namespace
}  // namespace halvorn::winsvc::fakes
