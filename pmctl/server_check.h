#pragma once

// The client checks whom it talks to before it sends anything: the endpoint's name or port may
// have been taken by another user while the service was stopped, and a request may carry a
// password or a key.
#include <grpcpp/channel.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "endpoint.h"

namespace halvorn::pmctl {

struct CheckedChannel {
  std::shared_ptr<grpc::Channel> channel;
  // Carried by a connection already made and checked (POSIX), rather than one the channel makes
  // and a relay of ours checks (Windows): there is no connection to wait for.
  bool connected = false;
};

// Opens the connection the calls will go over, and checks on that very connection that the
// process serving it runs as the service may (Windows: Local System or an elevated administrator;
// POSIX: root) or as this client's own user. Answers the channel carried by it; the error's text
// is the whole message to show.
Result<CheckedChannel> OpenChecked(const Endpoint& endpoint, std::chrono::seconds limit);

// "NAME is served by USER (pid N), not by the service"; "pid unknown" where the system does not
// tell which process it is.
std::string NotTheService(const std::string& endpoint, const std::string& user, uint32_t pid);

}  // namespace halvorn::pmctl
