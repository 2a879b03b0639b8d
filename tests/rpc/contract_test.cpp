/*
 * Pins the RPC contract at three levels: the method names the server code lists, the bytes its
 * messages turn into, and the reply of a method nobody implemented. Names are compared with the
 * service descriptor generated from the contract, while the wire format is compared with bytes
 * written out by hand, so a renumbered field or enum value fails here even when both ends are
 * built from the same definitions. No server is started; the tests share nothing but the Hex
 * helper.
 */
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "core/status/status.pb.h"
#include "halvorn/pm/windows/v1/windows.pb.h"
#include "rpc/service.h"

namespace halvorn::rpc {
namespace {

// Two upper-case digits per byte, with blanks between. The loop variable is unsigned because a
// negative char, from 0x80 up, would shift to a negative index.
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(Contract, MethodListMatchesTheServiceDescriptor) {
  const auto* svc = pb::GetNessusAgentUuidRequest::descriptor()->file()->service(0);
  EXPECT_EQ(ServiceFullName(), "halvorn.pm.windows.v1.WindowsPrivilegedHelperService");
  std::vector<std::string> listed;
// HALVORN_WINDOWS_METHODS applies the macro it is given to each method name, and #M turns that
// name into a string, so listed follows the order of the macro list.
#define HALVORN_NAME(M) listed.push_back(#M);
  HALVORN_WINDOWS_METHODS(HALVORN_NAME)
#undef HALVORN_NAME
  ASSERT_EQ(listed.size(), static_cast<size_t>(svc->method_count()));
  for (int i = 0; i < svc->method_count(); ++i) {
    const auto* m = svc->method(i);
    EXPECT_EQ(listed[i], m->name());
    EXPECT_EQ(m->input_type()->name(), m->name() + "Request");
    EXPECT_EQ(m->output_type()->name(), m->name() + "Response");
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
  }
  EXPECT_EQ(FullMethodName("InstallLanProfile"),
            "/halvorn.pm.windows.v1.WindowsPrivilegedHelperService/InstallLanProfile");
}

TEST(Contract, WireEncoding) {
  core::status::Status ok;
  ok.set_type(core::status::STATUS_CODE_OK);
  // 08 is the key of field 1 as a varint, 01 its value. An unset status takes no bytes at all.
  EXPECT_EQ(Hex(ok.SerializeAsString()), "08 01");
  EXPECT_EQ(core::status::Status().SerializeAsString(), "");

  pb::InstallSamAgentResponse sam;
  *sam.mutable_status() = ok;
  // 0A is field 1 with a length, 02 that length, followed by the two bytes of the status.
  EXPECT_EQ(Hex(sam.SerializeAsString()), "0A 02 08 01");

  EXPECT_EQ(pb::GetNessusAgentUuidRequest().SerializeAsString(), "");
  EXPECT_EQ(pb::GetNessusAgentVersionRequest().SerializeAsString(), "");
  EXPECT_EQ(pb::EnsureWiredAutoConfigServiceRequest().SerializeAsString(), "");

  core::status::ErrorMessage em;
  em.set_type(core::status::ErrorMessage::TYPE_GLOBAL);
  em.set_reference("r");
  em.set_field("f");
  em.set_message("m");
  // Fields go out by number, not in the order set: type is set first but is field 4, so its 20 01
  // comes last.
  EXPECT_EQ(Hex(em.SerializeAsString()), "0A 01 72 12 01 66 1A 01 6D 20 01");

  core::status::Status s;
  s.set_subject(core::status::Status::SUBJECT_NOT_FOUND);
  core::status::InquiryStatus is;
  is.set_subject(core::status::InquiryStatus::SUBJECT_NOT_FOUND);
  // The two enums give SUBJECT_NOT_FOUND different numbers, 4 and 5, so a value must not be cast
  // from one to the other.
  EXPECT_EQ(Hex(s.SerializeAsString()), "10 04");
  EXPECT_EQ(Hex(is.SerializeAsString()), "10 05");
}

TEST(Contract, DecodingKeepsUnknownAndRejectsBrokenInput) {
  core::status::Status s;
  // Type number 7 must survive decoding and encoding unchanged.
  ASSERT_TRUE(s.ParseFromString(std::string("\x08\x07", 2)));
  EXPECT_EQ(static_cast<int>(s.type()), 7);
  EXPECT_EQ(s.SerializeAsString(), std::string("\x08\x07", 2));

  pb::IsTaskScheduledRequest r;
  // name = "x", then an undeclared field 9.
  ASSERT_TRUE(r.ParseFromString(std::string("\x0A\x01x\x48\x05", 5)));
  EXPECT_EQ(r.name(), "x");
  // field 1 as a number instead of a string: kept aside, name stays empty.
  ASSERT_TRUE(r.ParseFromString(std::string("\x08\x05", 2)));
  EXPECT_EQ(r.name(), "");

  pb::InstallNessusAgentRequest n;
  // The length byte promises 5 bytes and only 2 follow. The literal is split because "\x05ab"
  // would be read as one long hex escape. In the second input C3 opens a two-byte character, but
  // 28 cannot continue it.
  EXPECT_FALSE(
      n.ParseFromString(std::string("\x0A\x05"
                                    "ab",
                                    4)));                               // truncated
  EXPECT_FALSE(n.ParseFromString(std::string("\x0A\x02\xC3\x28", 4)));  // invalid UTF-8
}

TEST(Contract, UnimplementedBaseNamesEachMethod) {
  UnimplementedWindowsPrivilegedHelperServiceServer base;
  CallContext ctx(nullptr);
  pb::StatusWireguardResponse resp;
  const auto st = base.StatusWireguard(ctx, pb::StatusWireguardRequest(), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method StatusWireguard not implemented");
}

}  // namespace
}  // namespace halvorn::rpc
