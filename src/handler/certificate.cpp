#include "handler/windows_handler.h"

namespace halvorn::handler {

grpc::Status WindowsHandler::ImportRootCertificates(CallContext&, const pb::ImportRootCertificatesRequest&, pb::ImportRootCertificatesResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method ImportRootCertificates not implemented");
}

grpc::Status WindowsHandler::ImportMachineCertificate(CallContext&, const pb::ImportMachineCertificateRequest&, pb::ImportMachineCertificateResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method ImportMachineCertificate not implemented");
}

grpc::Status WindowsHandler::RemoveMachineCertificate(CallContext&, const pb::RemoveMachineCertificateRequest&, pb::RemoveMachineCertificateResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method RemoveMachineCertificate not implemented");
}

}  // namespace halvorn::handler
