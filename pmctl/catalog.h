#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>

namespace halvorn::pmctl {

// The helper's service as its generated descriptors describe it.
const google::protobuf::ServiceDescriptor& HelperService();

// The method named `name` (exactly, as in the contract); null when there is none.
const google::protobuf::MethodDescriptor* FindMethod(std::string_view name);

// "/halvorn.pm.windows.v1.WindowsPrivilegedHelperService/Name": the call's path.
std::string MethodPath(const google::protobuf::MethodDescriptor& method);

// Every method with its request fields, sub-messages indented below their field; one field a
// line ("  msi_file: string"), secrets (rpc::SecretFields) marked.
std::string MethodsText();

}  // namespace halvorn::pmctl
