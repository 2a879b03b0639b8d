/*
 * Collects a request's secrets by walking the field paths in rpc::SecretFields through protobuf
 * reflection.
 */
#include "handler/secret_values.h"

#include "rpc/secret_fields.h"

namespace halvorn::handler {

std::vector<std::string> secretValues(const google::protobuf::Message& req) {
  std::vector<std::string> values;
  for (const auto& secret : rpc::SecretFields()) {
    // A path starts at one message type, so paths rooted in another are skipped.
    if (secret.path.front()->containing_type() != req.GetDescriptor()) continue;
    const google::protobuf::Message* m = &req;
    // Stops before the last element, which is the string itself; an unset submessage ends the walk
    // with null.
    for (size_t i = 0; m != nullptr && i + 1 < secret.path.size(); ++i) {
      const auto* refl = m->GetReflection();
      m = refl->HasField(*m, secret.path[i]) ? &refl->GetMessage(*m, secret.path[i]) : nullptr;
    }
    if (m == nullptr) continue;
    auto value = m->GetReflection()->GetString(*m, secret.path.back());
    if (!value.empty()) values.push_back(std::move(value));
  }
  return values;
}

}  // namespace halvorn::handler
