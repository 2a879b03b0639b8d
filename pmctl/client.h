#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "endpoint.h"

namespace halvorn::pmctl {

// A channel to the helper for one run of the client.
class Client {
 public:
  explicit Client(Endpoint endpoint);

  // Connects, checks who serves the endpoint (server_check.h) and waits until the helper
  // answers on that connection, at most `limit`; a connection attempt that fails ends the wait
  // at once. The error says why: "could not connect to NAME: …", or whom it found instead.
  [[nodiscard]] MaybeError Connect(std::chrono::seconds limit);

  // One unary call of `path` with the encoded request; on success the encoded response.
  // `timeout_seconds` 0 waits as long as it takes.
  grpc::Status Call(const std::string& path, const std::string& request, std::string* response,
                    int timeout_seconds);

 private:
  std::string FailureReason();

  Endpoint endpoint_;  // first: it outlives the channel
  std::shared_ptr<grpc::Channel> channel_;
};

// "PERMISSION_DENIED" for grpc::StatusCode::PERMISSION_DENIED.
std::string CodeName(grpc::StatusCode code);

}  // namespace halvorn::pmctl
