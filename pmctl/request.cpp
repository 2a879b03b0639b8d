/*
 * Turns a request typed as protobuf text into the generated message of an RPC method, and keeps
 * secret values out of the error shown when that fails. ParseRequest keeps the parser's first
 * error and passes it through MaskSecrets, which tokenizes the request text again to learn which
 * strings to hide. SecretTarget takes an already parsed request and finds the field a command-line
 * switch may fill. Masking and switches both rest on the table from rpc::SecretFields().
 */
#include "request.h"

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "rpc/secret_fields.h"

namespace halvorn::pmctl {
namespace {

namespace pbio = google::protobuf::io;

using rpc::kSecretMask;

class Collector final : public pbio::ErrorCollector {
 public:
  void AddError(int line, pbio::ColumnNumber column, const std::string& message) override {
    if (first_.empty()) {
      first_ = "line " + std::to_string(line + 1) + " column " + std::to_string(column + 1) + ": " +
               message;
    }
  }
  void AddWarning(int, pbio::ColumnNumber, const std::string&) override {}
  const std::string& first() const { return first_; }

 private:
  std::string first_;
};

class Silent final : public pbio::ErrorCollector {
 public:
  void AddError(int, pbio::ColumnNumber, const std::string&) override {}
};

// Compares the bare field name, whatever message it stands in, so a harmless field that shares a
// secret's name is masked too.
bool IsSecretName(const std::string& name) {
  for (const auto& s : rpc::SecretFields()) {
    if (name == s.path.back()->name()) return true;
  }
  return false;
}

// The raw and the unquoted text of each token that follows a secret field's name (and its
// colon), wherever it appears: the parser may quote either form in its message.
std::set<std::string> SecretTokens(const std::string& text) {
  pbio::ArrayInputStream in(text.data(), static_cast<int>(text.size()));
  Silent silent;
  pbio::Tokenizer tok(&in, &silent);
  std::set<std::string> out;
  bool after_name = false;
  while (tok.Next()) {
    const auto& t = tok.current();
    // Leaves after_name set, so in `password: "x"` the token taken is the value and not the colon.
    if (after_name && t.text == ":") continue;
    if (after_name) {
      // A string such as "abc" adds three forms: with both quotes, with none, and with the closing
      // quote only.
      out.insert(t.text);
      if (t.type == pbio::Tokenizer::TYPE_STRING) {
        std::string unquoted;
        pbio::Tokenizer::ParseStringAppend(t.text, &unquoted);
        out.insert(unquoted);
        // An unterminated string: the parser may show it without its quote.
        if (t.text.size() > 1) out.insert(t.text.substr(1));
      }
    }
    after_name = t.type == pbio::Tokenizer::TYPE_IDENTIFIER && IsSecretName(t.text);
  }
  // An empty token would match at every position in MaskSecrets and fill the message with masks.
  out.erase("");
  return out;
}

}  // namespace

std::string MaskSecrets(const std::string& text, const std::string& request_text) {
  std::string out = text;
  // Longest first, so that a shorter token inside a longer one does not leave a remainder.
  const auto tokens = SecretTokens(request_text);
  std::vector<std::string> sorted(tokens.begin(), tokens.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& t : sorted) {
    // The search resumes behind the mask just written; a token that occurs within the mask would
    // otherwise be replaced forever. The -1 leaves out the terminating NUL.
    for (size_t at = out.find(t); at != std::string::npos;
         at = out.find(t, at + sizeof kSecretMask - 1)) {
      out.replace(at, t.size(), kSecretMask);
    }
  }
  return out;
}

Result<std::unique_ptr<google::protobuf::Message>> ParseRequest(
    const google::protobuf::MethodDescriptor& method, const std::string& text) {
  const auto* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(method.input_type());
  std::unique_ptr<google::protobuf::Message> req(prototype->New());
  google::protobuf::TextFormat::Parser parser;
  Collector errors;
  parser.RecordErrorsTo(&errors);
  if (!parser.ParseFromString(text, req.get())) {
    const std::string why = errors.first().empty() ? "not in text format" : errors.first();
    return Error("request of " + method.name() + ": " + MaskSecrets(why, text));
  }
  return req;
}

Result<const google::protobuf::FieldDescriptor*> SecretTarget(
    const google::protobuf::MethodDescriptor& method, const std::string& flag,
    const google::protobuf::Message& request) {
  for (const auto& s : rpc::SecretFields()) {
    if (s.stdin_flag == nullptr || flag != s.stdin_flag) continue;
    if (method.name() != s.method) return Error("-" + flag + " applies to " + s.method + " only");
    // A switch reads a field of the request itself.
    const auto* field = s.path.front();
    // Reflection aborts the program when given a field of another message type, so this check must
    // come before GetString.
    if (s.path.size() != 1 || field->containing_type() != request.GetDescriptor()) {
      return Error("-" + flag + ": no field " + field->name());
    }
    if (!request.GetReflection()->GetString(request, field).empty()) {
      return Error("-" + flag + ": the request already holds a " + field->name());
    }
    return field;
  }
  return Error("-" + flag + ": unknown switch");
}

}  // namespace halvorn::pmctl
