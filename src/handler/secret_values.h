#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <vector>

namespace halvorn::handler {

// The non-empty values of the secret fields (rpc::SecretFields) that `req` holds, for masking
// wherever a tool may write them down.
std::vector<std::string> secretValues(const google::protobuf::Message& req);

}  // namespace halvorn::handler
