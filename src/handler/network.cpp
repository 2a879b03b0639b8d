#include "handler/windows_handler.h"

namespace halvorn::handler {

grpc::Status WindowsHandler::InstallLanProfile(CallContext&, const pb::InstallLanProfileRequest&, pb::InstallLanProfileResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method InstallLanProfile not implemented");
}

grpc::Status WindowsHandler::RemoveLanProfiles(CallContext&, const pb::RemoveLanProfilesRequest&, pb::RemoveLanProfilesResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method RemoveLanProfiles not implemented");
}

grpc::Status WindowsHandler::EnsureWiredAutoConfigService(CallContext&, const pb::EnsureWiredAutoConfigServiceRequest&, pb::EnsureWiredAutoConfigServiceResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method EnsureWiredAutoConfigService not implemented");
}

}  // namespace halvorn::handler
