#include "server/request_text.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include <memory>
#include <span>
#include <vector>

#include "halvorn/pm/common/v1/common.pb.h"
#include "halvorn/pm/windows/v1/windows.pb.h"

namespace halvorn::server {

namespace {

namespace pb = ::halvorn::pm::windows::v1;
namespace common = ::halvorn::pm::common::v1;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

using SecretPath = std::vector<const FieldDescriptor*>;  // from the request down to the secret

const FieldDescriptor* Field(const Descriptor* d, const char* name) {
  return d->FindFieldByName(name);
}

// The secret fields of a request type; empty for most.
std::span<const SecretPath> SecretPaths(const Descriptor* d) {
  static const std::vector<SecretPath> password = {
      {Field(pb::ImportMachineCertificateRequest::descriptor(), "password")}};
  static const std::vector<SecretPath> key = {
      {Field(pb::InstallNessusAgentRequest::descriptor(), "key")}};
  // A WireGuard configuration holds the interface's private key.
  static const std::vector<SecretPath> conf = {
      {Field(pb::StartWireguardRequest::descriptor(), "params"),
       Field(common::WireguardStartParams::descriptor(), "conf")}};
  if (d == pb::ImportMachineCertificateRequest::descriptor()) return password;
  if (d == pb::InstallNessusAgentRequest::descriptor()) return key;
  if (d == pb::StartWireguardRequest::descriptor()) return conf;
  return {};
}

// Replaces the secret at the end of `path` with the mask, present or not. TextFormat prints
// unknown fields by number with their bytes as text, so a copy of any field along the path that
// arrived with another wire type (a group, fixed64, ...) is dropped too.
void Mask(Message* m, std::span<const FieldDescriptor* const> path) {
  const FieldDescriptor* f = path.front();
  const auto* refl = m->GetReflection();
  refl->MutableUnknownFields(m)->DeleteByNumber(f->number());
  if (path.size() == 1) {
    refl->SetString(m, f, kSecretMask);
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
  const auto paths = SecretPaths(req.GetDescriptor());
  if (paths.empty()) return Print(req);
  std::unique_ptr<Message> masked(req.New());
  masked->CopyFrom(req);
  for (const auto& path : paths) Mask(masked.get(), path);
  return Print(*masked);
}

}  // namespace halvorn::server
