// A grpc++ server and client in one process over 127.0.0.1: shows that the cross-built
// libraries link into a working .exe. Prints one line per failed check; exits 1 on any.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "smoke.grpc.pb.h"

namespace {

// The server side of the two call kinds: a unary call that can also be refused, and a server
// stream.
class SmokeService final : public windeps::Smoke::Service {
  grpc::Status Reverse(grpc::ServerContext*, const windeps::Text* in, windeps::Text* out) override {
    if (in->value().empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "empty value"};
    out->set_value(std::string(in->value().rbegin(), in->value().rend()));
    return grpc::Status::OK;
  }

  grpc::Status Spell(grpc::ServerContext*, const windeps::Text* in,
                     grpc::ServerWriter<windeps::Text>* out) override {
    // Sends one message per byte. Write returns false once the stream is broken, and there is no
    // point in going on then.
    for (char c : in->value()) {
      windeps::Text letter;
      letter.set_value(std::string(1, c));
      if (!out->Write(letter)) return {grpc::StatusCode::CANCELLED, "client went away"};
    }
    return grpc::Status::OK;
  }
};

// Makes a call that hangs fail after 30 seconds. A ClientContext serves one call only, so this is
// needed for each new one.
void set_deadline(grpc::ClientContext& context) {
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
}

// For a refused empty value this gives 3 "empty value", 3 being the number of INVALID_ARGUMENT.
std::string describe(const grpc::Status& status) {
  return std::to_string(status.error_code()) + " \"" + status.error_message() + "\"";
}

// Returns what went wrong, or an empty string.
std::string check_reverse(windeps::Smoke::Stub& stub) {
  struct Case {
    std::string name;
    std::string value;
    grpc::StatusCode code;
    std::string want;
  };
  std::string big(1 << 20, '\0');  // several HTTP/2 frames and flow-control windows
  // The pattern repeats every 26 bytes, which divides no power of two, so blocks of such a size
  // that arrive swapped change the text: 16384 leaves a remainder of 4.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::vector<Case> cases = {
      {"short", "abc", grpc::StatusCode::OK, "cba"},
      {"empty", "", grpc::StatusCode::INVALID_ARGUMENT, ""},
      {"1 MiB", big, grpc::StatusCode::OK, std::string(big.rbegin(), big.rend())},
  };
  std::string failures;
  for (const Case& c : cases) {
    grpc::ClientContext context;
    set_deadline(context);
    windeps::Text in;
    windeps::Text out;
    in.set_value(c.value);
    grpc::Status status = stub.Reverse(&context, in, &out);
    // The value is compared only when the status is as wanted, so a case adds at most one line;
    // the loop goes on to report the others too.
    if (status.error_code() != c.code) {
      failures += "reverse " + c.name + ": status " + describe(status) + ", want code " +
                  std::to_string(c.code) + "\n";
    } else if (out.value() != c.want) {
      failures += "reverse " + c.name + ": wrong value of " + std::to_string(out.value().size()) +
                  " bytes\n";
    }
  }
  return failures;
}

std::string check_spell(windeps::Smoke::Stub& stub) {
  grpc::ClientContext context;
  set_deadline(context);
  windeps::Text in;
  in.set_value("wine");
  std::unique_ptr<grpc::ClientReader<windeps::Text>> reader = stub.Spell(&context, in);
  std::string got;
  windeps::Text letter;
  while (reader->Read(&letter)) got += letter.value() + ",";
  // Read returns false both at the normal end and on a failure; only Finish tells which it was.
  grpc::Status status = reader->Finish();
  if (!status.ok()) return "spell: status " + describe(status) + "\n";
  // The commas mark the message borders: one message with the whole word would give "wine,".
  if (got != "w,i,n,e,") return "spell: got \"" + got + "\", want \"w,i,n,e,\"\n";
  return "";
}

}  // namespace

int main() {
  // Declared before the server, which keeps only a pointer to it, so it is destroyed after the
  // server.
  SmokeService service;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free one. The number is written to port by BuildAndStart and
  // stays 0 if the address could not be bound.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "listen 127.0.0.1:0: server did not start\n";
    return 1;
  }

  auto channel = grpc::CreateChannel("ipv4:127.0.0.1:" + std::to_string(port),
                                     grpc::InsecureChannelCredentials());
  windeps::Smoke::Stub stub(channel);
  std::string failures = check_reverse(stub) + check_spell(stub);

  // Calls still running after 5 seconds are cancelled, so Wait cannot block on them for long.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server->Wait();
  if (!failures.empty()) {
    std::cerr << failures;
    return 1;
  }
  std::cout << "windeps smoke: ok on 127.0.0.1:" << port << "\n";
  return 0;
}
