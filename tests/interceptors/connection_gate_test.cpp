// The gate, the outermost step of every call: a call whose caller is not on record is refused
// before anything else runs, never served with the service's own rights.
#include "server/connection_gate.h"

#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include "halvorn/pm/windows/v1/windows.pb.h"
#include "rpc/service.h"

namespace halvorn::testing {
namespace {

TEST(ConnectionGate, CallWithoutACallerOnRecordRunsNothing) {
  // A server context of no connection: its peer names no connection any listener recorded.
  grpc::ServerContext sc;
  rpc::CallContext ctx(&sc);
  bool inner_ran = false;
  bool method_ran = false;
  const auto gate = server::GateConnections([&](rpc::CallContext& c, const rpc::Message& r,
                                                const rpc::UnaryServerInfo&,
                                                const rpc::UnaryHandler& next, rpc::Message* o) {
    inner_ran = true;
    return next(c, r, o);
  });
  const rpc::UnaryHandler method = [&](rpc::CallContext&, const rpc::Message&, rpc::Message*) {
    method_ran = true;
    return grpc::Status::OK;
  };
  halvorn::pm::windows::v1::GetNessusAgentUuidRequest req;
  const auto st =
      gate(ctx, req, rpc::UnaryServerInfo{nullptr, rpc::FullMethodName("GetNessusAgentUuid")},
           method, nullptr);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "connection not accepted");
  EXPECT_FALSE(inner_ran);
  EXPECT_FALSE(method_ran);
  EXPECT_EQ(ctx.caller(), nullptr);
}

}  // namespace
}  // namespace halvorn::testing
