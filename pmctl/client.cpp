/*
 * Opens a channel to an endpoint and sends encoded requests over it by path, without generated
 * stubs. Connect comes before Call, as it sets the channel that Call uses. When connecting fails,
 * FailureReason makes a short health call to learn why.
 */
#include "client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include <future>

#include "health.h"
#include "server_check.h"

namespace halvorn::pmctl {
namespace {

// Indexed by the numeric status code, so the order must stay: entry 7 is PERMISSION_DENIED.
constexpr const char* kCodeNames[] = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

}  // namespace

std::string CodeName(grpc::StatusCode code) {
  const auto i = static_cast<size_t>(code);
  if (i < std::size(kCodeNames)) return kCodeNames[i];
  // A code beyond the table keeps its number, as in "CODE_42".
  return "CODE_" + std::to_string(i);
}

Client::Client(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

MaybeError Client::Connect(std::chrono::seconds limit) {
  // Fixed before OpenChecked, so the time spent there comes out of the same limit.
  const auto deadline = std::chrono::system_clock::now() + limit;
  auto opened = OpenChecked(endpoint_, limit);
  if (!opened.ok()) return opened.error();
  channel_ = std::move(opened.value().channel);
  if (opened.value().connected) return std::nullopt;
  // Passing true makes an idle channel start connecting; without it the loop could wait on a
  // channel that never tries.
  auto state = channel_->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      // A refusal is already a whole message, so it goes out without the "could not connect"
      // prefix and before any other reason is sought.
      if (std::string refused = endpoint_.refusal(); !refused.empty()) return Error(refused);
      std::string why = FailureReason();
      if (why.empty()) return std::nullopt;  // connected meanwhile
      return Error("could not connect to " + endpoint_.name + ": " + why);
    }
    if (!channel_->WaitForStateChange(state, deadline)) {
      return Error("could not connect to " + endpoint_.name + ": no answer within " +
                   std::to_string(limit.count()) + " s");
    }
    state = channel_->GetState(true);
  }
  return std::nullopt;
}

// The endpoint's own account, else what a call that may not wait for a connection answers: the
// channel's last connection error.
std::string Client::FailureReason() {
  if (std::string why = endpoint_.failure(); !why.empty()) return why;
  std::string ignored;
  const auto st = Call(kHealthCheckPath, HealthRequest(""), &ignored, 2);
  // An empty result tells Connect that the call got through after all.
  if (st.ok()) return "";
  return st.error_message().empty() ? CodeName(st.error_code()) : st.error_message();
}

grpc::Status Client::Call(const std::string& path, const std::string& request,
                          std::string* response, int timeout_seconds) {
  grpc::ClientContext cc;
  if (timeout_seconds > 0) {
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeout_seconds));
  }
  grpc::Slice slice(request);
  grpc::ByteBuffer req(&slice, 1);
  grpc::ByteBuffer resp;
  grpc::GenericStub stub(channel_);
  std::promise<grpc::Status> done;
  // The callback and the call hold references to these locals, so the function must not return
  // before the future is ready.
  stub.UnaryCall(&cc, path, grpc::StubOptions(), &req, &resp,
                 [&](grpc::Status st) { done.set_value(std::move(st)); });
  grpc::Status st = done.get_future().get();
  if (!st.ok()) return st;
  std::vector<grpc::Slice> slices;
  if (!resp.Dump(&slices).ok())
    return grpc::Status(grpc::StatusCode::INTERNAL, "unreadable answer");
  response->clear();
  // The answer may arrive in several slices, which are joined in order. On failure response is
  // left as it was.
  for (const auto& s : slices) response->append(reinterpret_cast<const char*>(s.begin()), s.size());
  return st;
}

}  // namespace halvorn::pmctl
