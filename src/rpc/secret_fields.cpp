/*
 * Lists the request fields that hold secrets, each as a path of protobuf descriptors that is
 * walked from the request message inwards.
 */
#include "rpc/secret_fields.h"

#include "halvorn/pm/common/v1/common.pb.h"
#include "halvorn/pm/windows/v1/windows.pb.h"

namespace halvorn::rpc {
namespace {

namespace pb = ::halvorn::pm::windows::v1;
namespace common = ::halvorn::pm::common::v1;

// Null when the message declares no such field, so the names below must match the contract.
const google::protobuf::FieldDescriptor* Field(const google::protobuf::Descriptor* d,
                                               const char* name) {
  return d->FindFieldByName(name);
}

}  // namespace

std::span<const SecretField> SecretFields() {
  // Built on the first call and kept until the process ends, so the returned span stays valid.
  static const std::vector<SecretField> secrets = {
      {"ImportMachineCertificate",
       {Field(pb::ImportMachineCertificateRequest::descriptor(), "password")},
       "password-stdin"},
      {"InstallNessusAgent",
       {Field(pb::InstallNessusAgentRequest::descriptor(), "key")},
       "key-stdin"},
      // A WireGuard configuration holds the tunnel's private key.
      {"StartWireguard",
       {Field(pb::StartWireguardRequest::descriptor(), "params"),
        Field(common::WireguardStartParams::descriptor(), "conf")},
       nullptr},
  };
  return secrets;
}

}  // namespace halvorn::rpc
