// halvorn-pmctl: calls the helper's methods from a terminal or a script.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "catalog.h"
#include "client.h"
#include "common/version.h"
#include "console.h"
#include "exit_status.h"
#include "health.h"
#include "options.h"
#include "platform/console.h"
#include "platform/process/mitigations.h"
#include "request.h"

namespace halvorn::pmctl {
namespace {

// Limits connecting only; the wait for the answer has its own -timeout. The usage text spells this
// out as 5 s, so change both together.
constexpr std::chrono::seconds kConnectLimit{5};
constexpr char kProgram[] = "halvorn-pmctl";

int Fail(int status, const std::string& text) {
  platform::WriteStderr(std::string(kProgram) + ": " + text + "\n");
  return status;
}

// For command lines that parse but make no sense for the chosen command. It points to -h, whereas
// errors found by ParseOptions print the whole usage text.
int Usage(const std::string& text) {
  platform::WriteStderr(std::string(kProgram) + ": " + text + "\n" + "Run '" + kProgram +
                        " -h' for usage.\n");
  return kExitUsage;
}

Result<Endpoint> EndpointOf(const Options& opts) {
  if (opts.pipe) return PipeEndpoint();
  return TcpEndpoint(opts.addr);
}

// Leaves out the program name on purpose of format: the usage text promises "CODE: text" for an
// error from the call.
int CallFailed(const grpc::Status& st) {
  platform::WriteStderr(CodeName(st.error_code()) + ": " + st.error_message() + "\n");
  return kExitCallFailed;
}

int RunHealth(const Options& opts) {
  // args[0] is the word "health" itself, so two entries mean that a SERVICE was given.
  if (opts.args.size() > 2) return Usage("health takes at most one SERVICE");
  if (!opts.secret_flags.empty()) return Usage("health reads nothing from standard input");
  auto endpoint = EndpointOf(opts);
  if (!endpoint.ok()) return Fail(kExitNoConnection, endpoint.error().Text());
  Client client(std::move(endpoint.value()));
  // Connect yields an error or nothing, so a true value means failure. Connecting as a step of its
  // own is what tells status 3 from a failed call's status 1.
  if (auto err = client.Connect(kConnectLimit)) return Fail(kExitNoConnection, err->Text());
  std::string bytes;
  const auto st =
      client.Call(kHealthCheckPath, HealthRequest(opts.args.size() == 2 ? opts.args[1] : ""),
                  &bytes, opts.timeout_seconds);
  if (!st.ok()) return CallFailed(st);
  const auto status = HealthStatus(bytes);
  if (!status.ok()) return Fail(kExitCallFailed, status.error().Text());
  platform::WriteStdout(HealthStatusName(status.value()) + "\n");
  // The name is printed for every decoded status, so a script may read either the text or the exit
  // status; NOT_SERVING prints and still ends with 1.
  return status.value() == kServing ? kExitOk : kExitCallFailed;
}

// Settles the method, the request text and the secrets before it opens the endpoint, because
// status 2 promises that nothing was sent. Keep new input checks above EndpointOf.
int RunMethod(const Options& opts) {
  const std::string& name = opts.args[0];
  const auto* method = FindMethod(name);
  if (method == nullptr) {
    return Usage("unknown method " + name + " (\"" + kProgram + " methods\" lists them)");
  }
  if (opts.args.size() > 2) return Usage("too many arguments: the REQUEST must be one argument");
  std::string text = opts.args.size() == 2 ? opts.args[1] : "";
  if (text == "-") {
    // The request would be read from the same stream as the secret line, so the two are refused
    // together before either is read.
    if (!opts.secret_flags.empty()) {
      return Usage("standard input cannot hold both the request and -" + opts.secret_flags[0]);
    }
    auto in = ReadStdin();
    if (!in.ok()) return Fail(kExitUsage, in.error().Text());
    text = std::move(in.value());
  }
  auto req = ParseRequest(*method, text);
  if (!req.ok()) return Fail(kExitUsage, req.error().Text());
  // Every switch is checked before anything is read.
  std::vector<const google::protobuf::FieldDescriptor*> targets;
  for (const auto& flag : opts.secret_flags) {
    const auto target = SecretTarget(*method, flag, *req.value());
    if (!target.ok()) return Usage(target.error().Text());
    targets.push_back(target.value());
  }
  // targets[i] belongs to secret_flags[i], so both lists must keep the same order and length. An
  // error names the switch.
  for (size_t i = 0; i < targets.size(); ++i) {
    auto secret = ReadSecretLine();
    if (!secret.ok()) {
      return Fail(kExitUsage, "-" + opts.secret_flags[i] + ": " + secret.error().Text());
    }
    // The descriptor must be a singular string field of this message's own type; protobuf treats
    // anything else as a fatal usage error.
    req.value()->GetReflection()->SetString(req.value().get(), targets[i],
                                            std::move(secret.value()));
  }
  std::string request;
  if (!req.value()->SerializeToString(&request)) return Fail(kExitUsage, "request does not encode");

  auto endpoint = EndpointOf(opts);
  if (!endpoint.ok()) return Fail(kExitNoConnection, endpoint.error().Text());
  Client client(std::move(endpoint.value()));
  if (auto err = client.Connect(kConnectLimit)) return Fail(kExitNoConnection, err->Text());
  std::string bytes;
  const auto st = client.Call(MethodPath(*method), request, &bytes, opts.timeout_seconds);
  if (!st.ok()) return CallFailed(st);

  // The generated factory knows the message types linked into the program and keeps ownership of
  // the prototype; New makes the instance that is owned here. A method from another descriptor
  // pool would get a null prototype.
  const auto* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(method->output_type());
  std::unique_ptr<google::protobuf::Message> resp(prototype->New());
  // Status 1 and not 2: the call has already succeeded, so the method may have taken effect even
  // though its answer cannot be shown.
  if (!resp->ParseFromString(bytes)) return Fail(kExitCallFailed, "the answer does not decode");
  google::protobuf::TextFormat::Printer printer;
  // Keeps valid UTF-8 readable: a "ü" is printed as it is and not as \303\274.
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(*resp, &out);
  platform::WriteStdout(out);
  return kExitOk;
}

int Main(const std::vector<std::string>& args) {
  const auto parsed = ParseOptions(kProgram, args);
  if (!parsed.ok) {
    platform::WriteStderr(parsed.stderr_text);
    return parsed.exit_code;
  }
  const Options& opts = parsed.options;
  // Must come before args[0] is read: with -version the parser returns early and leaves args
  // empty. Otherwise a successful parse guarantees at least one argument.
  if (opts.version) {
    platform::WriteStdout(std::string(kProgram) + " " + std::string(Version()) + "\n");
    return kExitOk;
  }
  const std::string& command = opts.args[0];
  // "methods" and "health" are matched before the catalog is searched, so a helper method with
  // either name could not be called.
  if (command == "methods") {
    if (opts.args.size() > 1) return Usage("methods takes no arguments");
    platform::WriteStdout(MethodsText());
    return kExitOk;
  }
  if (command == "health") return RunHealth(opts);
  return RunMethod(opts);
}

}  // namespace
}  // namespace halvorn::pmctl

// The log handler has to be gone before Main runs, since Main is where the user's request text
// gets parsed.
int main(int argc, char** argv) {
  // Before anything else runs: what the system refuses is a warning, not a failed start.
  for (const auto& refused : halvorn::platform::HardenProcess(false)) {
    halvorn::platform::WriteStderr("halvorn-pmctl: warning: process mitigation: " + refused + "\n");
  }
  // Parse errors are reported by the client itself, with secrets masked.
  google::protobuf::SetLogHandler(nullptr);
  return halvorn::pmctl::Main(halvorn::pmctl::Arguments(argc, argv));
}
