// The audit trail: one record per call that reached it, without secrets, written off the call's
// thread so that a slow or broken event log never fails or holds a call.
#include "server/audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "halvorn/pm/windows/v1/windows.pb.h"
#include "rpc/service.h"

namespace halvorn::testing {
namespace {

namespace pb = ::halvorn::pm::windows::v1;
using ::testing::HasSubstr;
using ::testing::Not;

using platform::Event;

// The insertion strings alone.
std::vector<std::string> Strings(const Event& e) {
  std::vector<std::string> out;
  for (const auto& f : e.fields) out.push_back(f.value);
  return out;
}

// Records what reaches the event log; Report blocks while `hold` is set.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  bool hold = false;
  std::optional<Error> fail;

  class Source final : public platform::EventSource {
   public:
    explicit Source(Sink& s) : s_(s) {}
    MaybeError Report(const Event& e) override {
      std::unique_lock<std::mutex> lock(s_.mu);
      s_.cv.wait(lock, [&] { return !s_.hold; });
      if (s_.fail) return s_.fail;
      s_.events.push_back(e);
      s_.cv.notify_all();
      return std::nullopt;
    }

   private:
    Sink& s_;
  };

  server::AuditTrail::OpenSource Opener() {
    return [this]() -> Result<std::unique_ptr<platform::EventSource>> {
      return std::unique_ptr<platform::EventSource>(std::make_unique<Source>(*this));
    };
  }
  std::vector<Event> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
    return events;
  }
};

// Calls `audit` as `caller` (none: a call made in-process); `during` runs in place of the method.
grpc::Status Call(const rpc::UnaryInterceptor& audit, const std::string& method,
                  const rpc::Message& req, const grpc::Status& answer,
                  std::optional<Caller> caller = std::nullopt,
                  const std::function<void()>& during = {}) {
  rpc::CallContext ctx(nullptr);
  if (caller) ctx.set_caller(*caller);
  pb::InstallNessusAgentResponse resp;
  const rpc::UnaryHandler impl = [&](rpc::CallContext&, const rpc::Message&, rpc::Message*) {
    if (during) during();
    return answer;
  };
  return audit(ctx, req, rpc::UnaryServerInfo{nullptr, rpc::FullMethodName(method)}, impl, &resp);
}

TEST(Audit, OneRecordPerCallWithItsFieldsApartAndNoSecrets) {
  Sink sink;
  auto trail = std::make_shared<server::AuditTrail>(sink.Opener());
  const auto audit = server::AuditInterceptor(trail);
  Caller alice;
  alice.user = "HOST\\alice";
  alice.pid = 4242;
  alice.account = std::string("\x01\x05\0\0\0\0\0\x05\x15\0\0\0", 12) + "sid-bytes-of-alice";

  pb::GetNessusAgentUuidRequest uuid;
  EXPECT_TRUE(Call(audit, "GetNessusAgentUuid", uuid, grpc::Status::OK).ok());

  pb::ImportMachineCertificateRequest pfx;
  pfx.set_pfx_file("C:\\Users\\alice\\my cert.pfx");
  pfx.set_password("hunter2");
  const grpc::Status refused(grpc::StatusCode::PERMISSION_DENIED, "MANAGED_BY_ORGANIZATION: no");
  EXPECT_EQ(Call(audit, "ImportMachineCertificate", pfx, refused, alice).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);

  pb::InstallVpnProfileRequest vpn;
  vpn.mutable_profile()->set_tungroup("Staff");
  vpn.mutable_profile()->set_content("<secret-ish profile/>");
  Call(audit, "InstallVpnProfile", vpn, grpc::Status::OK, alice);

  const auto events = sink.WaitFor(5);
  ASSERT_EQ(events.size(), 5u);
  // A call that changes nothing: only its end, without a user.
  EXPECT_EQ(events[0].message.code, platform::kMsgCallOk.code);
  EXPECT_EQ(events[0].message.type, platform::kEventInformation);
  EXPECT_EQ(Strings(events[0]),
            (std::vector<std::string>{"unknown", rpc::FullMethodName("GetNessusAgentUuid"), "ok",
                                      "", ""}));
  EXPECT_EQ(events[0].account, "");
  // The imports and profiles: started, then refused (a warning) or ok, each naming the caller's
  // account as the event's user and each field as its own insertion string.
  EXPECT_EQ(events[1].message.code, platform::kMsgCallStarted.code);
  EXPECT_EQ(events[1].message.type, platform::kEventInformation);
  EXPECT_EQ(Strings(events[1]),
            (std::vector<std::string>{"HOST\\alice pid=4242",
                                      rpc::FullMethodName("ImportMachineCertificate"), "started",
                                      "pfx_file=\"C:\\\\Users\\\\alice\\\\my cert.pfx\"", ""}));
  EXPECT_EQ(events[2].message.code, platform::kMsgCallRefused.code);
  EXPECT_EQ(events[2].message.type, platform::kEventWarning);
  EXPECT_EQ(Strings(events[2])[2],
            "rpc error: code = PermissionDenied desc = MANAGED_BY_ORGANIZATION: no");
  EXPECT_EQ(Strings(events[3]), (std::vector<std::string>{"HOST\\alice pid=4242",
                                                          rpc::FullMethodName("InstallVpnProfile"),
                                                          "started", "", "tungroup=Staff"}));
  EXPECT_EQ(events[4].message.code, platform::kMsgCallOk.code);
  EXPECT_EQ(Strings(events[4])[2], "ok");
  for (size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].account, alice.account);
  for (const auto& e : events) {
    for (const auto& s : Strings(e)) {
      for (const char* secret : {"hunter2", "secret-ish"}) EXPECT_THAT(s, Not(HasSubstr(secret)));
    }
  }
}

// The started record of a machine-changing call is written while its tool still runs, so that a
// call that never ends (the helper dies during an install) still leaves a trace; the ended
// record follows it. A call that changes nothing has no started record.
TEST(Audit, MachineChangingCallsAreRecordedAsStartedBeforeTheirToolRuns) {
  struct Case {
    std::string method;
    bool started;
  };
  const Case cases[] = {
      {"InstallNessusAgent", true},       {"InstallSamAgent", true},
      {"InstallCiscoSecureClient", true}, {"ImportRootCertificates", true},
      {"ImportMachineCertificate", true}, {"InstallLanProfile", true},
      {"InstallVpnProfile", true},        {"GetNessusAgentVersion", false},
      {"IsTaskScheduled", false},         {"StatusWireguard", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Sink sink;
    pb::InstallNessusAgentRequest req;
    req.set_msi_file("C:\\pkgs\\agent.msi");
    req.set_key("nessus-linking-key");
    std::vector<Event> during_tool;
    const grpc::Status failed(grpc::StatusCode::INTERNAL, "msiexec: exit status 1603");
    {
      auto trail = std::make_shared<server::AuditTrail>(sink.Opener());
      const auto audit = server::AuditInterceptor(trail);
      Call(audit, c.method, req, failed, std::nullopt, [&] {
        // The method runs: what the log holds by now (the writer is a thread of its own, so
        // wait for the one record expected).
        during_tool = sink.WaitFor(c.started ? 1 : 0);
      });
    }  // the trail writes what is queued, then ends
    const auto events = sink.WaitFor(0);
    if (c.started) {
      ASSERT_EQ(during_tool.size(), 1u);
      EXPECT_EQ(during_tool[0].message.code, platform::kMsgCallStarted.code);
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(Strings(events[0])[3], "msi_file=C:\\pkgs\\agent.msi");
    } else {
      EXPECT_TRUE(during_tool.empty());
      ASSERT_EQ(events.size(), 1u);
    }
    EXPECT_EQ(events.back().message.code, platform::kMsgCallRefused.code);
    EXPECT_EQ(Strings(events.back())[2],
              "rpc error: code = Internal desc = msiexec: exit status 1603");
    for (const auto& e : events) {
      for (const auto& s : Strings(e)) EXPECT_THAT(s, Not(HasSubstr("nessus-linking-key")));
    }
  }
}

TEST(Audit, ABrokenOrSlowEventLogNeverFailsOrHoldsACall) {
  Sink sink;
  sink.fail = Error("report event: access is denied");
  {
    auto trail = std::make_shared<server::AuditTrail>(sink.Opener());
    const auto audit = server::AuditInterceptor(trail);
    pb::GetNessusAgentUuidRequest req;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Call(audit, "GetNessusAgentUuid", req, {}).ok());
  }

  // Held event log: calls return at once, far more than the queue holds.
  sink.fail.reset();
  sink.hold = true;
  auto trail = std::make_shared<server::AuditTrail>(sink.Opener());
  const auto audit = server::AuditInterceptor(trail);
  auto calls = std::async(std::launch::async, [&] {
    pb::GetNessusAgentUuidRequest req;
    for (int i = 0; i < 5000; ++i) Call(audit, "GetNessusAgentUuid", req, {});
  });
  EXPECT_EQ(calls.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  {
    std::lock_guard<std::mutex> lock(sink.mu);
    sink.hold = false;
  }
  sink.cv.notify_all();
  EXPECT_GE(sink.WaitFor(1).size(), 1u);
}

}  // namespace
}  // namespace halvorn::testing
