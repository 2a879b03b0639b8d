/*
 * Describes a gRPC service from its generated protobuf descriptors, so methods and fields added to
 * the contract show up without a change here. Methods are found by name, turned into call paths or
 * listed with their request fields; the listing recurses through sub-messages and marks the secret
 * ones.
 */
#include "catalog.h"

#include <set>

#include "halvorn/pm/windows/v1/windows.pb.h"
#include "rpc/secret_fields.h"

namespace halvorn::pmctl {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

const rpc::SecretField* SecretOf(const FieldDescriptor& f) {
  for (const auto& s : rpc::SecretFields()) {
    // Compares descriptor addresses, and only the last step of the path, so a secret field in a
    // shared message is marked wherever that message appears.
    if (s.path.back() == &f) return &s;
  }
  return nullptr;
}

std::string TypeName(const FieldDescriptor& f) {
  std::string t = f.is_repeated() ? "repeated " : "";
  if (f.message_type() != nullptr) return t + f.message_type()->name();
  if (f.enum_type() != nullptr) return t + f.enum_type()->name();
  return t + f.type_name();
}

// `seen` guards against a message that contains itself.
void AppendFields(const Descriptor& msg, const std::string& indent,
                  std::set<const Descriptor*>& seen, std::string& out) {
  // A type already open further up is not expanded again; its field line has been printed by the
  // caller.
  if (!seen.insert(&msg).second) return;
  for (int i = 0; i < msg.field_count(); ++i) {
    const FieldDescriptor& f = *msg.field(i);
    out += indent + f.name() + ": " + TypeName(f);
    if (const rpc::SecretField* s = SecretOf(f)) {
      out += "  (secret";
      if (s->stdin_flag != nullptr) {
        out += std::string("; -") + s->stdin_flag + " reads it from standard input";
      }
      out += ")";
    }
    out += "\n";
    if (f.message_type() != nullptr) AppendFields(*f.message_type(), indent + "  ", seen, out);
  }
  // Removing it on the way out lets two sibling fields of the same type both be expanded.
  seen.erase(&msg);
}

}  // namespace

const google::protobuf::ServiceDescriptor& HelperService() {
  // Takes the first service declared in that request's proto file, so the order of services there
  // matters.
  return *halvorn::pm::windows::v1::GetNessusAgentUuidRequest::descriptor()->file()->service(0);
}

const google::protobuf::MethodDescriptor* FindMethod(std::string_view name) {
  return HelperService().FindMethodByName(std::string(name));
}

std::string MethodPath(const google::protobuf::MethodDescriptor& method) {
  return "/" + method.service()->full_name() + "/" + method.name();
}

std::string MethodsText() {
  const auto& service = HelperService();
  std::string out;
  for (int i = 0; i < service.method_count(); ++i) {
    const auto& m = *service.method(i);
    out += m.name() + "\n";
    std::set<const Descriptor*> seen;
    AppendFields(*m.input_type(), "  ", seen, out);
  }
  return out;
}

}  // namespace halvorn::pmctl
