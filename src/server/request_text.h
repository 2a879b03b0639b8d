#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace halvorn::server {

// The request in one-line text form (field names with their values) for the call log. Secrets
// (rpc::SecretFields: the password of ImportMachineCertificateRequest, the key of
// InstallNessusAgentRequest and the WireGuard configuration, which holds a private key, of
// StartWireguardRequest) always show as rpc::kSecretMask, also when empty or when a copy of them
// arrived as an unknown field.
std::string RequestText(const google::protobuf::Message& req);

}  // namespace halvorn::server
