// Secrets in the call log: masked whatever their value or however they arrive.
#include "server/request_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvorn/pm/windows/v1/windows.pb.h"
#include "managedconfig/policy_prefix.h"
#include "rpc/service.h"
#include "server/interceptors.h"

namespace halvorn::testing {
namespace {

namespace pb = ::halvorn::pm::windows::v1;
using google::protobuf::Message;
using ::testing::HasSubstr;
using ::testing::Not;

// Wire encoding helpers for requests that a generated client would not send.
std::string Tag(int number, int wire_type) {
  // A protobuf field key is the field number shifted left by three, plus the wire type: field 2
  // with type 2 gives 2 * 8 + 2 = 18. One byte is enough only up to field 15; higher numbers need
  // a longer varint.
  return std::string(1, static_cast<char>(number << 3 | wire_type));
}
// Encodes a string or a nested message, which share wire type 2. The length is written as one
// byte, so s may hold at most 127 bytes.
std::string Bytes(int number, const std::string& s) {
  return Tag(number, 2) + static_cast<char>(s.size()) + s;
}

struct Case {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  // Each entry is only the start of a secret, chosen before any character that would be escaped,
  // so a shortened or escaped copy in the log is found too.
  std::vector<std::string> secrets;  // must appear nowhere
  std::string text;                  // the expected request text
};

// Keeps its own copy of the wire bytes and parses them afresh on each call, so both tests get a
// new message. A field that arrives with another wire type than declared still parses, but lands
// among the unknown fields.
template <class M>
std::function<std::unique_ptr<Message>()> FromWire(std::string wire) {
  return [wire] {
    auto m = std::make_unique<M>();
    EXPECT_TRUE(m->ParseFromString(wire));
    return m;
  };
}

// Shared by both tests. In the Tag calls, wire type 0 is a varint, 1 a fixed64 of exactly eight
// bytes (the length of "Pw-fx-71"), and 3 and 4 open and close a group. The mask appears once
// however often a secret occurs, and also when the field is empty. Unknown data under a secret's
// number leaves no trace, whereas unknown field 9 is printed. Params sent as a group are left out
// altogether, hence the empty text.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"password",
       FromWire<pb::ImportMachineCertificateRequest>(Bytes(1, "C:\\m.pfx") +
                                                     Bytes(2, "Pw-7f3a-secret")),
       {"Pw-7f3a"},
       "pfx_file: \"C:\\\\m.pfx\" password: \"********\""},
      {"password with quotes and a line break",
       FromWire<pb::ImportMachineCertificateRequest>(Bytes(2, "Pw-9b1e\"'\\\n\"")),
       {"Pw-9b1e"},
       "password: \"********\""},
      {"empty password",
       FromWire<pb::ImportMachineCertificateRequest>(Bytes(1, "C:\\m.pfx")),
       {},
       "pfx_file: \"C:\\\\m.pfx\" password: \"********\""},
      {"password twice",
       FromWire<pb::ImportMachineCertificateRequest>(Bytes(2, "Pw-first-44") +
                                                     Bytes(2, "Pw-second-55")),
       {"Pw-first", "Pw-second"},
       "password: \"********\""},
      {"password copied into a group",
       FromWire<pb::ImportMachineCertificateRequest>(Bytes(2, "Pw-real-61") + Tag(2, 3) +
                                                     Bytes(1, "Pw-group-62") + Tag(2, 4)),
       {"Pw-real", "Pw-group"},
       "password: \"********\""},
      {"password copied as fixed64",
       FromWire<pb::ImportMachineCertificateRequest>(Tag(2, 1) + "Pw-fx-71"),
       {"Pw-fx"},
       "password: \"********\""},
      {"password as an unknown length-delimited field",
       [] {
         auto m = std::make_unique<pb::ImportMachineCertificateRequest>();
         // Added through reflection because parsing cannot produce this state: field 2 with wire
         // type 2 would fill password itself.
         m->GetReflection()->MutableUnknownFields(m.get())->AddLengthDelimited(2, "Pw-unk-81");
         return m;
       },
       {"Pw-unk"},
       "password: \"********\""},
      {"other unknown fields stay",
       FromWire<pb::ImportMachineCertificateRequest>(Bytes(9, "visible-9") + Bytes(2, "Pw-x-91")),
       {"Pw-x"},
       "password: \"********\" 9: \"visible-9\""},
      {"nessus key and its neighbours",
       FromWire<pb::InstallNessusAgentRequest>(Bytes(1, "C:\\n.msi") + Bytes(2, "g1") +
                                               Bytes(3, "s:8834") + Bytes(4, "Key-a8c2") +
                                               Tag(4, 0) + "\x05"),
       {"Key-a8c2"},
       "msi_file: \"C:\\\\n.msi\" groups: \"g1\" server: \"s:8834\" key: \"********\""},
      {"empty nessus key",
       FromWire<pb::InstallNessusAgentRequest>(Bytes(1, "C:\\n.msi")),
       {},
       "msi_file: \"C:\\\\n.msi\" key: \"********\""},
      {"wireguard private key",
       FromWire<pb::StartWireguardRequest>(
           Bytes(1, Bytes(1, "PrivateKey = Wg-c0ffee") + Bytes(2, "wg0"))),
       {"Wg-c0ffee"},
       "params { conf: \"********\" iface: \"wg0\" }"},
      {"wireguard params copied into a group",
       FromWire<pb::StartWireguardRequest>(Tag(1, 3) + Bytes(1, "PrivateKey = Wg-grp-1") +
                                           Tag(1, 4)),
       {"Wg-grp"},
       ""},
      {"a password field elsewhere is not secret",
       FromWire<pb::InstallSamAgentRequest>(Bytes(1, "C:\\sam.msi") + Bytes(2, "OU=password")),
       {},
       "msi_file: \"C:\\\\sam.msi\" org_unit: \"OU=password\""},
  };
  return cases;
}

// Compares the whole text, so masking too much, such as the org_unit value "OU=password", fails as
// surely as masking too little.
TEST(RequestText, MasksSecretsOnly) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    const auto m = c.make();
    EXPECT_EQ(server::RequestText(*m), c.text);
  }
}

// Through the call logger: neither secret appears anywhere in a call's records, also when the
// method fails with a message of its own.
TEST(RequestText, SecretsNeverReachTheCallLog) {
  // Runs the call logger alone, without the guard. The same method name goes with every request
  // type, so the masking has to depend on the message and not on the method.
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    const auto req = c.make();
    // Debug output must be on, since the record that carries the request text is written at DEBUG
    // level.
    LogCapture log(true);
    grpc::ServerContext sc;
    rpc::CallContext ctx(&sc);
    const std::string method = rpc::FullMethodName("ImportMachineCertificate");
    const grpc::Status st = server::debugInterceptor(
        ctx, *req, rpc::UnaryServerInfo{nullptr, method},
        [](rpc::CallContext&, const rpc::Message&, rpc::Message*) {
          // A failing method makes the logger write its error record as well, so that one is
          // searched for secrets too.
          return grpc::Status(grpc::StatusCode::INTERNAL, "import failed");
        },
        nullptr);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    const std::string text = log.Text();
    // Shows that the request was logged at all; on an empty log the checks for absent secrets
    // would pass without meaning anything.
    EXPECT_THAT(text, HasSubstr("msg=\"rpc received\""));
    for (const auto& s : c.secrets) EXPECT_THAT(text, Not(HasSubstr(s)));
  }
}

}  // namespace
}  // namespace halvorn::testing
