#include "handler/windows_handler.h"

namespace halvorn::handler {

grpc::Status WindowsHandler::InstallCiscoSecureClient(CallContext&, const pb::InstallCiscoSecureClientRequest&, pb::InstallCiscoSecureClientResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method InstallCiscoSecureClient not implemented");
}

grpc::Status WindowsHandler::InstallVpnProfile(CallContext&, const pb::InstallVpnProfileRequest&, pb::InstallVpnProfileResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method InstallVpnProfile not implemented");
}

grpc::Status WindowsHandler::StartWireguard(CallContext&, const pb::StartWireguardRequest&, pb::StartWireguardResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method StartWireguard not implemented");
}

grpc::Status WindowsHandler::StopWireguard(CallContext&, const pb::StopWireguardRequest&, pb::StopWireguardResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method StopWireguard not implemented");
}

grpc::Status WindowsHandler::StatusWireguard(CallContext&, const pb::StatusWireguardRequest&, pb::StatusWireguardResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method StatusWireguard not implemented");
}

}  // namespace halvorn::handler
