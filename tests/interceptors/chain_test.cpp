// The interceptor chain of the service (call log, then policy guard) in front of a fake method,
// with a machine policy that disables plugin nessus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "common/strings.h"
#include "halvorn/pm/windows/v1/windows.pb.h"
#include "managedconfig/managedconfig.h"
#include "managedconfig/policy_prefix.h"
#include "rpc/service.h"
#include "server/server.h"

namespace halvorn::testing {
namespace {

namespace pb = ::halvorn::pm::windows::v1;
using ::testing::HasSubstr;
using ::testing::Not;

// The policy is read once and kept for 60 s, so the whole binary shares one prefix.
class NessusDisabled : public ::testing::Environment {
 public:
  // Order matters here: the value has to be in place before the first managedconfig::Get(),
  // because the snapshot loaded by that call is the one later calls are judged by.
  void SetUp() override {
    prefix_ = std::make_unique<PolicyPrefix>();
    // The entry is stored padded and in capitals, so the refusals below also rely on the load
    // trimming it and folding its case. The refusal text still shows nessus in lower case, because
    // that spelling comes from the guard.
    prefix_->SetValue("SOFTWARE\\Policies\\halvorn", "DisabledPlugins", MultiSz({" NESSUS "}));
    managedconfig::Get();  // loaded now, so that no test sees the load's record
  }
  // gtest tears global environments down after the last test, so the prefix outlives every Call.
  void TearDown() override { prefix_.reset(); }

 private:
  std::unique_ptr<PolicyPrefix> prefix_;
};
// gtest takes ownership of the environment, so nothing here deletes it. The constant exists only
// to make the registration run during static initialisation, before the tests start.
const auto* const kPolicyEnv = ::testing::AddGlobalTestEnvironment(new NessusDisabled);

// handler_ran separates a status made by the chain from one returned by the method, which the
// status alone cannot show.
struct Outcome {
  grpc::Status status;
  bool handler_ran = false;
};

// Sends `req` for `method` through the service's interceptor chain to a method that answers
// `answer` (and fills `resp` with `fill` when it succeeds).
Outcome Call(const std::string& method, const rpc::Message& req, rpc::Message* resp,
             const grpc::Status& answer = grpc::Status::OK,
             const std::function<void(rpc::Message*)>& fill = nullptr) {
  // Built on the first Call, which is after SetUp has loaded the policy, and then shared by all
  // tests of the binary.
  static const server::Service service = server::DefaultService();
  grpc::ServerContext sc;
  rpc::CallContext ctx(&sc);
  const std::string full = rpc::FullMethodName(method);
  Outcome out;
  // Captures by reference, which holds because the chain runs the method before it returns; the
  // tests read handler_ran straight after Call.
  const rpc::UnaryHandler method_impl = [&](rpc::CallContext& c, const rpc::Message& r,
                                            rpc::Message* o) {
    out.handler_ran = true;
    // Compares addresses, not contents: the chain has to hand on the very context, request and
    // response it was given, not copies.
    EXPECT_EQ(&c, &ctx);
    EXPECT_EQ(&r, &req);
    EXPECT_EQ(o, resp);
    if (answer.ok() && fill) fill(o);
    return answer;
  };
  out.status =
      service.interceptor(ctx, req, rpc::UnaryServerInfo{nullptr, full}, method_impl, resp);
  return out;
}

// The three escaped bytes are the UTF-8 form of the long dash. The plugin name stands in plain
// quotes here; they become escaped only when the text is quoted for the log.
const std::string kRefusal =
    "MANAGED_BY_ORGANIZATION: NOT_ALLOWED \xE2\x80\x94 plugin \"nessus\" is disabled by your "
    "organization's managed configuration";

// The call logger wraps the guard. It writes "rpc received" on the way in, the guard then refuses
// and writes its INFO record, and the logger writes "rpc error" when the refusal comes back
// through it.
TEST(Chain, RefusedCallLogsThreeRecordsInOrderAtDebugLevel) {
  LogCapture log(true);
  pb::InstallNessusAgentRequest req;
  req.set_msi_file("C:\\pkg\\nessus.msi");
  pb::InstallNessusAgentResponse resp;
  const Outcome out = Call("InstallNessusAgent", req, &resp);

  EXPECT_FALSE(out.handler_ran);
  EXPECT_EQ(out.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(out.status.error_message(), kRefusal);

  const std::string method = rpc::FullMethodName("InstallNessusAgent");
  const std::string err = Quote("rpc error: code = PermissionDenied desc = " + kRefusal);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u) << log.Text();
  // The request sets only msi_file, yet a masked key is expected, so the log does not tell whether
  // a key was given.
  EXPECT_THAT(lines[0],
              HasSubstr(" level=DEBUG msg=\"rpc received\" method=" + method + " request=" +
                        Quote("msi_file: \"C:\\\\pkg\\\\nessus.msi\" key: \"********\"")));
  EXPECT_THAT(lines[1], HasSubstr(" level=INFO msg=\"rpc blocked by managed config\" method=" +
                                  method + " err=" + err));
  // The duration differs from run to run, hence a pattern. The inner regex_replace puts a
  // backslash before each special character of err so that it matches literally, and the final $
  // requires error to be the last attribute.
  EXPECT_TRUE(std::regex_search(
      lines[2],
      std::regex(" level=DEBUG msg=\"rpc error\" method=" + method +
                 " duration=[0-9.]+(ns|µs|ms|s) error=" +
                 std::regex_replace(err, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)") + "$")))
      << lines[2];
}

// Without debug output the two DEBUG records of the call logger vanish, but the refusal itself
// stays visible at INFO.
TEST(Chain, RefusedCallLogsOnlyTheInfoRecordAtInfoLevel) {
  LogCapture log(false);
  pb::GetNessusAgentUuidRequest req;
  pb::GetNessusAgentUuidResponse resp;
  const Outcome out = Call("GetNessusAgentUuid", req, &resp);
  EXPECT_FALSE(out.handler_ran);
  EXPECT_EQ(out.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_THAT(lines[0], HasSubstr(" level=INFO msg=\"rpc blocked by managed config\" method=" +
                                  rpc::FullMethodName("GetNessusAgentUuid") + " err="));
}

TEST(Chain, AllowedCallsPassThroughUnchanged) {
  struct Case {
    const char* method;
    grpc::Status answer;
    std::string logged;  // the tail of the last record
  };
  // None of these methods belongs to nessus, so the guard lets them through. They cover a success
  // and two different failures of the method itself.
  const Case cases[] = {
      {"ImportRootCertificates", grpc::Status::OK, ""},
      {"InstallSamAgent", grpc::Status(grpc::StatusCode::INTERNAL, "msiexec: exit status 1603"),
       " error=\"rpc error: code = Internal desc = msiexec: exit status 1603\""},
      {"StartWireguard",
       grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "wireguard not implemented on Windows"),
       " error=\"rpc error: code = Unimplemented desc = wireguard not implemented on Windows\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    LogCapture log(true);
    pb::ImportRootCertificatesRequest req;  // the request type does not matter to the chain
    req.set_root_cert_file("C:\\certs\\root.cer");
    pb::GetNessusAgentUuidResponse resp;
    const Outcome out = Call(c.method, req, &resp, c.answer, [](rpc::Message* r) {
      // The cast holds because the chain passes on the same response pointer, and Call was given a
      // GetNessusAgentUuidResponse.
      static_cast<pb::GetNessusAgentUuidResponse*>(r)->set_uuid("u-1");
    });
    EXPECT_TRUE(out.handler_ran);
    EXPECT_EQ(out.status.error_code(), c.answer.error_code());
    EXPECT_EQ(out.status.error_message(), c.answer.error_message());
    // Call fills the response only for an OK answer, so the uuid has to stay empty in the two
    // failing cases.
    EXPECT_EQ(resp.uuid(), c.answer.ok() ? "u-1" : "");

    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u) << log.Text();
    // Backslashes are doubled twice: the request text turns C:\certs into C:\\certs, and quoting
    // that text for the record makes it four. The C++ literal doubles them once more, to eight.
    EXPECT_THAT(lines[0],
                HasSubstr("msg=\"rpc received\" method=" + rpc::FullMethodName(c.method) +
                          " request=\"root_cert_file: \\\"C:\\\\\\\\certs\\\\\\\\root.cer\\\"\""));
    const std::string done = c.answer.ok() ? "rpc ok" : "rpc error";
    EXPECT_THAT(lines[1], HasSubstr("level=DEBUG msg=\"" + done +
                                    "\" method=" + rpc::FullMethodName(c.method) + " duration="));
    // For the OK case the expected tail is empty and matches any line, so the check below adds
    // that no error attribute was written.
    EXPECT_TRUE(lines[1].ends_with(c.logged)) << lines[1];
    if (c.answer.ok()) {
      EXPECT_THAT(lines[1], Not(HasSubstr("error=")));
    }
  }
}

TEST(Chain, EveryRecordStaysOneLine) {
  LogCapture log(true);
  pb::InstallSamAgentRequest req;
  // Mixes a line feed, a carriage return, quotes, two control bytes and U+2028, the Unicode line
  // separator.
  req.set_msi_file("C:\\a\nb\r\"c\"\x01\x7f\xE2\x80\xA8");
  // Written raw, the text after the break would read as a record of its own. The count of two
  // lines below shows that the break was escaped.
  req.set_org_unit("OU=x\n level=INFO msg=forged");
  pb::InstallSamAgentResponse resp;
  Call("InstallSamAgent", req, &resp);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << log.Text();
  EXPECT_THAT(lines[0], HasSubstr("msg=\"rpc received\""));
  EXPECT_THAT(lines[0], HasSubstr("level=INFO msg=forged"));  // inside the quoted value
  EXPECT_THAT(lines[1], HasSubstr("msg=\"rpc ok\""));
}

}  // namespace
}  // namespace halvorn::testing
