#include "server/request_text.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include <memory>
#include <span>

#include "rpc/secret_fields.h"

namespace halvorn::server {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Replaces the secret at the end of `path` with the mask, present or not. TextFormat prints
// unknown fields by number with their bytes as text, so a copy of any field along the path that
// arrived with another wire type (a group, fixed64, ...) is dropped too.
void Mask(Message* m, std::span<const FieldDescriptor* const> path) {
  const FieldDescriptor* f = path.front();
  const auto* refl = m->GetReflection();
  refl->MutableUnknownFields(m)->DeleteByNumber(f->number());
  if (path.size() == 1) {
    refl->SetString(m, f, rpc::kSecretMask);
    return;
  }
  if (refl->HasField(*m, f)) Mask(refl->MutableMessage(m, f), path.subspan(1));
}

const google::protobuf::TextFormat::Printer& OneLinePrinter() {
  static const auto* const printer = [] {
    auto* p = new google::protobuf::TextFormat::Printer();
    p->SetSingleLineMode(true);
    p->SetUseUtf8StringEscaping(true);
    return p;
  }();
  return *printer;
}

std::string Print(const Message& m) {
  std::string out;
  OneLinePrinter().PrintToString(m, &out);
  if (!out.empty() && out.back() == ' ') out.pop_back();  // single-line mode ends with a blank
  return out;
}

}  // namespace

std::string RequestText(const Message& req) {
  std::unique_ptr<Message> masked;
  for (const auto& secret : rpc::SecretFields()) {
    if (secret.path.front()->containing_type() != req.GetDescriptor()) continue;
    if (!masked) {
      masked.reset(req.New());
      masked->CopyFrom(req);
    }
    Mask(masked.get(), secret.path);
  }
  return Print(masked ? *masked : req);
}

}  // namespace halvorn::server
