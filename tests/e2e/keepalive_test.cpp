// A client that keeps its connection alive with pings, as the desktop client's gRPC does, is not
// sent away for it.
#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/helper_process.h"

namespace halvorn::testing {
namespace {

namespace pb = ::halvorn::pm::windows::v1;

// Only the connection's own state tells: a client sent GOAWAY "too_many_pings" reconnects by
// itself, so the next call would still succeed.
TEST(Keepalive, AClientPingingEveryTenSecondsStaysConnectedWhileIdle) {
  HelperProcess helper;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  const auto channel =
      grpc::CreateCustomChannel(helper.tcp_addr(), grpc::InsecureChannelCredentials(), args);
  const auto stub = pb::WindowsPrivilegedHelperService::NewStub(channel);
  const auto call = [&] {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    pb::StartWireguardResponse resp;
    return stub->StartWireguard(&cc, {}, &resp).error_code();
  };
  ASSERT_EQ(call(), grpc::StatusCode::UNIMPLEMENTED);
  ASSERT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);

  // Six pings with no call in flight; today's defaults would answer the third with GOAWAY.
  const auto until = std::chrono::system_clock::now() + std::chrono::seconds(62);
  while (std::chrono::system_clock::now() < until) {
    const auto state = channel->GetState(false);
    ASSERT_EQ(state, GRPC_CHANNEL_READY) << "the connection was closed while idle";
    channel->WaitForStateChange(state, until);
  }
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_EQ(call(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace halvorn::testing
