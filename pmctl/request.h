#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>

#include "common/error.h"

namespace halvorn::pmctl {

// The request of `method` from its protobuf text form. A parse error names line and column;
// whatever follows a secret field's name in `text` is masked in it, so a mistyped password is
// not repeated on the screen.
Result<std::unique_ptr<google::protobuf::Message>> ParseRequest(
    const google::protobuf::MethodDescriptor& method, const std::string& text);

// The field of `request` (of `method`) that switch `flag` fills from standard input. Refused
// when the switch belongs to another method, or when the request already holds a value for it.
Result<const google::protobuf::FieldDescriptor*> SecretTarget(
    const google::protobuf::MethodDescriptor& method, const std::string& flag,
    const google::protobuf::Message& request);

// Every occurrence of each value in `text` that a secret field's name is followed by, replaced
// with the mask.
std::string MaskSecrets(const std::string& text, const std::string& request_text);

}  // namespace halvorn::pmctl
