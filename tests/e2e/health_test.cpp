// The standard gRPC health check, asked by a generic client the way grpc_health_probe does, over
// both endpoints of the real binary.
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "support/helper_process.h"

namespace halvorn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kService[] = "halvorn.pm.windows.v1.WindowsPrivilegedHelperService";

struct Answer {
  grpc::Status status;
  int serving = -1;  // HealthCheckResponse.status: 1 SERVING, 2 NOT_SERVING
};

// grpc.health.v1.Health/Check for `service`, encoded by hand: HealthCheckRequest is field 1
// (string), HealthCheckResponse field 1 (enum).
Answer Check(const std::shared_ptr<grpc::Channel>& channel, const std::string& service) {
  std::string req;
  if (!service.empty()) {
    req += '\x0a';
    req += static_cast<char>(service.size());
    req += service;
  }
  grpc::Slice slice(req);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::GenericStub stub(channel);
  std::promise<grpc::Status> done;
  stub.UnaryCall(&cc, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &response,
                 [&](grpc::Status st) { done.set_value(st); });
  Answer a{done.get_future().get()};
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (a.status.ok() && response.Dump(&slices).ok()) {
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  // An enum of 0 is not sent; 1 and 2 are one tag byte and one value byte.
  a.serving = bytes.empty() ? 0 : (bytes.size() == 2 && bytes[0] == '\x08' ? bytes[1] : -1);
  return a;
}

TEST(Health, ServingOnBothEndpointsOutsidePolicyAndCallLog) {
  // Every plugin disabled and the call log on: neither touches the probe.
  TempDir prefix;
  const std::string key = prefix.path() + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/halvorn";
  std::filesystem::create_directories(key);
  WriteFile(key + "/DisabledPlugins", "REG_MULTI_SZ\nnessus\nsam\nvpn\nwireguard\n");
  HelperProcess helper({.args = {"-log-level=debug"}, .env = {}, .prefix = prefix.path()});
  const auto tcp = grpc::CreateChannel(helper.tcp_addr(), grpc::InsecureChannelCredentials());
  const auto pipe =
      grpc::CreateChannel("unix:" + helper.pipe_socket(), grpc::InsecureChannelCredentials());
  for (const auto& channel : {tcp, pipe}) {
    for (const std::string service : {"", kService}) {
      SCOPED_TRACE(service);
      const auto a = Check(channel, service);
      ASSERT_TRUE(a.status.ok()) << a.status.error_message();
      EXPECT_EQ(a.serving, 1);
    }
    EXPECT_EQ(Check(channel, "no.such.Service").status.error_code(), grpc::StatusCode::NOT_FOUND);
  }
  EXPECT_THAT(helper.Stderr(), Not(HasSubstr("grpc.health")));
}

}  // namespace
}  // namespace halvorn::testing
