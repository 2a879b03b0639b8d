#include "handler/windows_handler.h"

namespace halvorn::handler {

grpc::Status WindowsHandler::GetNessusAgentUuid(CallContext&, const pb::GetNessusAgentUuidRequest&, pb::GetNessusAgentUuidResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method GetNessusAgentUuid not implemented");
}

grpc::Status WindowsHandler::GetNessusAgentVersion(CallContext&, const pb::GetNessusAgentVersionRequest&, pb::GetNessusAgentVersionResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method GetNessusAgentVersion not implemented");
}

grpc::Status WindowsHandler::InstallNessusAgent(CallContext&, const pb::InstallNessusAgentRequest&, pb::InstallNessusAgentResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method InstallNessusAgent not implemented");
}

}  // namespace halvorn::handler
