// Request bytes of each of the 16 request types, decoded as the server decodes them, then written
// as the call log's one-line text. The text stays one line, a secret field shows only as the mask,
// and nothing of a secret, nor of a copy of it that arrived as an unknown field, changes the text.
// Input: one byte choosing the request type, then the request's wire bytes.
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "halvorn/pm/windows/v1/windows.pb.h"
#include "rpc/secret_fields.h"
#include "server/request_text.h"

namespace {

namespace pb = ::halvorn::pm::windows::v1;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::UnknownField;
using halvorn::fuzz::Show;

const Message* const kRequests[] = {
    &pb::GetNessusAgentUuidRequest::default_instance(),
    &pb::GetNessusAgentVersionRequest::default_instance(),
    &pb::InstallNessusAgentRequest::default_instance(),
    &pb::InstallSamAgentRequest::default_instance(),
    &pb::IsTaskScheduledRequest::default_instance(),
    &pb::InstallCiscoSecureClientRequest::default_instance(),
    &pb::InstallVpnProfileRequest::default_instance(),
    &pb::InstallLanProfileRequest::default_instance(),
    &pb::RemoveLanProfilesRequest::default_instance(),
    &pb::EnsureWiredAutoConfigServiceRequest::default_instance(),
    &pb::ImportRootCertificatesRequest::default_instance(),
    &pb::ImportMachineCertificateRequest::default_instance(),
    &pb::RemoveMachineCertificateRequest::default_instance(),
    &pb::StartWireguardRequest::default_instance(),
    &pb::StopWireguardRequest::default_instance(),
    &pb::StatusWireguardRequest::default_instance(),
};

// The secret of a request type as field names from the request down; empty when it has none.
std::vector<std::string> SecretPath(const Descriptor* d) {
  if (d == pb::ImportMachineCertificateRequest::descriptor()) return {"password"};
  if (d == pb::InstallNessusAgentRequest::descriptor()) return {"key"};
  if (d == pb::StartWireguardRequest::descriptor()) return {"params", "conf"};
  return {};
}

// Changes every byte of the secret that `m` carries at `path`: the field itself and each unknown
// field of its number along the way (any wire type), plus one more unknown copy per level, as a
// client built from another schema might send. Returns whether the secret's message exists.
bool ChangeSecret(Message* m, const std::vector<std::string>& path, size_t depth) {
  const FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(path[depth]);
  FUZZ_CHECK(f != nullptr, path[depth]);
  const auto* refl = m->GetReflection();
  auto* unknown = refl->MutableUnknownFields(m);
  for (int i = 0; i < unknown->field_count(); ++i) {
    UnknownField* u = unknown->mutable_field(i);
    if (u->number() != f->number()) continue;
    switch (u->type()) {
      case UnknownField::TYPE_VARINT:
        u->set_varint(u->varint() ^ 1);
        break;
      case UnknownField::TYPE_FIXED32:
        u->set_fixed32(u->fixed32() ^ 1);
        break;
      case UnknownField::TYPE_FIXED64:
        u->set_fixed64(u->fixed64() ^ 1);
        break;
      case UnknownField::TYPE_LENGTH_DELIMITED:
        u->mutable_length_delimited()->append("\x01x");
        break;
      case UnknownField::TYPE_GROUP:
        u->mutable_group()->AddVarint(1, 7);
        break;
    }
  }
  unknown->AddLengthDelimited(f->number(), "\x0a\x05probe");
  if (depth + 1 == path.size()) {
    refl->SetString(m, f, refl->GetString(*m, f) + "~changed");
    return true;
  }
  if (!refl->HasField(*m, f)) return false;
  return ChangeSecret(refl->MutableMessage(m, f), path, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 is expected here, not news
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Message& type = *kRequests[data[0] % std::size(kRequests)];
  std::unique_ptr<Message> req(type.New());
  if (!req->ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;  // INTERNAL, unlogged

  const std::string text = halvorn::server::RequestText(*req);
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b >= 0x20 && b != 0x7F, "not one line: " + Show(text));
  }

  const auto path = SecretPath(type.GetDescriptor());
  if (path.empty()) return 0;
  std::unique_ptr<Message> other(req->New());
  other->CopyFrom(*req);
  if (ChangeSecret(other.get(), path, 0)) {
    const std::string shown = path.back() + ": \"" + halvorn::rpc::kSecretMask + "\"";
    FUZZ_CHECK(text.find(shown) != std::string::npos, "secret not masked: " + Show(text));
  }
  const std::string other_text = halvorn::server::RequestText(*other);
  FUZZ_CHECK(other_text == text,
             "the text depends on the secret: " + Show(text) + " vs " + Show(other_text));
  return 0;
}
