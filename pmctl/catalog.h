#pragma once

#include <google/protobuf/descriptor.h>

#include <span>
#include <string>
#include <string_view>

namespace halvorn::pmctl {

// The helper's service as its generated descriptors describe it.
const google::protobuf::ServiceDescriptor& HelperService();

// The method named `name` (exactly, as in the contract); null when there is none.
const google::protobuf::MethodDescriptor* FindMethod(std::string_view name);

// "/halvorn.pm.windows.v1.WindowsPrivilegedHelperService/Name": the call's path.
std::string MethodPath(const google::protobuf::MethodDescriptor& method);

// A request field whose value is a secret: never shown, and with `flag` (when set) readable from
// standard input instead of the command line.
struct SecretField {
  const char* method;   // the method whose request holds it (directly or in a sub-message)
  const char* message;  // full name of the message that declares it
  const char* field;
  const char* flag;  // the switch that reads it from standard input, or null
};
std::span<const SecretField> SecretFields();

// Every method with its request fields, sub-messages indented below their field; one field a
// line ("  msi_file: string"), secrets marked.
std::string MethodsText();

}  // namespace halvorn::pmctl
