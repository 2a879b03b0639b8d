// The audit trail: one record per call that reached it, without secrets, written off the call's
// thread so that a slow or broken event log never fails or holds a call.
#include "server/audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "halvorn/pm/windows/v1/windows.pb.h"
#include "rpc/service.h"

namespace halvorn::testing {
namespace {

namespace pb = ::halvorn::pm::windows::v1;
using ::testing::HasSubstr;
using ::testing::Not;

struct Event {
  uint16_t type;
  uint32_t id;
  std::string text;
};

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
    MaybeError Report(uint16_t type, uint16_t, uint32_t id, std::string_view text) override {
      std::unique_lock<std::mutex> lock(s_.mu);
      s_.cv.wait(lock, [&] { return !s_.hold; });
      if (s_.fail) return s_.fail;
      s_.events.push_back({type, id, std::string(text)});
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

grpc::Status Call(const rpc::UnaryInterceptor& audit, const std::string& method,
                  const rpc::Message& req, const grpc::Status& answer) {
  rpc::CallContext ctx(nullptr);
  pb::InstallNessusAgentResponse resp;
  const rpc::UnaryHandler impl = [&](rpc::CallContext&, const rpc::Message&, rpc::Message*) {
    return answer;
  };
  return audit(ctx, req, rpc::UnaryServerInfo{nullptr, rpc::FullMethodName(method)}, impl, &resp);
}

TEST(Audit, OneRecordPerCallWithPathsAndNamesButNoSecrets) {
  Sink sink;
  auto trail = std::make_shared<server::AuditTrail>(sink.Opener());
  const auto audit = server::AuditInterceptor(trail);

  pb::InstallNessusAgentRequest nessus;
  nessus.set_msi_file("C:\\pkgs\\agent.msi");
  nessus.set_key("nessus-linking-key");
  nessus.set_groups("lab");
  EXPECT_TRUE(Call(audit, "InstallNessusAgent", nessus, grpc::Status::OK).ok());

  pb::ImportMachineCertificateRequest pfx;
  pfx.set_pfx_file("C:\\Users\\alice\\cert.pfx");
  pfx.set_password("hunter2");
  const grpc::Status refused(grpc::StatusCode::PERMISSION_DENIED, "MANAGED_BY_ORGANIZATION: no");
  EXPECT_EQ(Call(audit, "ImportMachineCertificate", pfx, refused).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);

  pb::InstallVpnProfileRequest vpn;
  vpn.mutable_profile()->set_tungroup("Staff");
  vpn.mutable_profile()->set_content("<secret-ish profile/>");
  Call(audit, "InstallVpnProfile", vpn, grpc::Status::OK);

  const auto events = sink.WaitFor(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, platform::kEventInformation);
  EXPECT_EQ(events[0].id, server::kAuditOkEvent);
  EXPECT_EQ(events[0].text,
            "caller=\"unknown\" method=" + rpc::FullMethodName("InstallNessusAgent") +
                " outcome=ok msi_file=\"C:\\\\pkgs\\\\agent.msi\"");
  EXPECT_EQ(events[1].type, platform::kEventWarning);
  EXPECT_EQ(events[1].id, server::kAuditRefusedEvent);
  EXPECT_THAT(
      events[1].text,
      HasSubstr(" outcome=\"rpc error: code = PermissionDenied desc = "
                "MANAGED_BY_ORGANIZATION: no\" pfx_file=\"C:\\\\Users\\\\alice\\\\cert.pfx\""));
  EXPECT_THAT(events[2].text, HasSubstr(" outcome=ok tungroup=\"Staff\""));
  for (const auto& e : events) {
    for (const char* secret : {"nessus-linking-key", "hunter2", "secret-ish"}) {
      EXPECT_THAT(e.text, Not(HasSubstr(secret)));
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
