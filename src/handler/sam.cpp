#include "handler/windows_handler.h"

namespace halvorn::handler {

grpc::Status WindowsHandler::InstallSamAgent(CallContext&, const pb::InstallSamAgentRequest&, pb::InstallSamAgentResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method InstallSamAgent not implemented");
}

grpc::Status WindowsHandler::IsTaskScheduled(CallContext&, const pb::IsTaskScheduledRequest&, pb::IsTaskScheduledResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method IsTaskScheduled not implemented");
}

}  // namespace halvorn::handler
