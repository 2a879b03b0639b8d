#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace halvorn::server {

// What replaces a secret field's value in the call log, whatever the value.
inline constexpr char kSecretMask[] = "********";

// The request in one-line text form (field names with their values) for the call log. Secrets
// always show as kSecretMask, also when empty or when a copy of them arrived as an unknown field:
// the password of ImportMachineCertificateRequest, the key of InstallNessusAgentRequest and the
// WireGuard configuration (it holds a private key) of StartWireguardRequest.
std::string RequestText(const google::protobuf::Message& req);

}  // namespace halvorn::server
