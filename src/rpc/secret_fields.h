#pragma once

#include <google/protobuf/descriptor.h>

#include <span>
#include <string>
#include <vector>

namespace halvorn::rpc {

// What replaces a secret's value wherever a request is shown, whatever the value.
inline constexpr char kSecretMask[] = "********";

// A request field whose value is a secret: the call log masks it, the client never shows it.
struct SecretField {
  std::string method;  // the method whose request holds it
  // The fields from the method's request down to the secret (the secret last).
  std::vector<const google::protobuf::FieldDescriptor*> path;
  const char* stdin_flag;  // the client's switch that reads it from standard input, or null
};

// The password of ImportMachineCertificateRequest, the key of InstallNessusAgentRequest and the
// WireGuard configuration (it holds a private key) of StartWireguardRequest.
std::span<const SecretField> SecretFields();

}  // namespace halvorn::rpc
