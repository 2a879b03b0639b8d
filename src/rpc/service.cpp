/*
 * Derives the service's and its methods' full names from the protobuf descriptor, which is found
 * through the file of one of its request messages.
 */
#include "rpc/service.h"

#include <google/protobuf/descriptor.h>

#include <cstdlib>

namespace halvorn::rpc {

namespace {
const google::protobuf::ServiceDescriptor& Descriptor() {
  return *pb::GetNessusAgentUuidRequest::descriptor()->file()->FindServiceByName(
      "WindowsPrivilegedHelperService");
}
}  // namespace

const std::string& ServiceFullName() {
  return Descriptor().full_name();
}

// "StartWireguard" gives "/halvorn.pm.windows.v1.WindowsPrivilegedHelperService/StartWireguard".
std::string FullMethodName(std::string_view method) {
  const auto* m = Descriptor().FindMethodByName(std::string(method));
  if (m == nullptr) std::abort();  // a programming error: the contract has no such method
  return "/" + ServiceFullName() + "/" + m->name();
}

}  // namespace halvorn::rpc
