// The gate, the first step of every call: a call whose caller is not on record is refused
// before anything else runs, never served with the service's own rights.
#include "server/connection_gate.h"

#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include "server/call_limit.h"

namespace halvorn::testing {
namespace {

TEST(ConnectionGate, CallWithoutACallerOnRecordRunsNothing) {
  // A server context of no connection: its peer names no connection any listener recorded.
  grpc::CallbackServerContext sc;
  rpc::CallContext ctx(&sc);
  server::SharedAdmission admission;
  bool started = false;
  rpc::CallAdmission::Ticket ticket = 0;
  const auto answer = admission.Enter(
      ctx, [&] { started = true; }, &ticket);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(answer->error_message(), "connection not accepted");
  EXPECT_FALSE(started);
  EXPECT_EQ(ctx.caller(), nullptr);
}

}  // namespace
}  // namespace halvorn::testing
