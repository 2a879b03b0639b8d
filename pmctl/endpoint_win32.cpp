// The helper's named pipe on Windows, through the client's own relay (gRPC speaks TCP only).
#include <grpc/grpc.h>

#include "endpoint.h"
#include "pipe_relay_win32.h"
#include "relay_handshake.h"

namespace halvorn::pmctl {
namespace {

constexpr char kPipe[] = R"(\\.\pipe\halvorn-pm)";

}  // namespace

Result<Endpoint> PipeEndpoint() {
  auto started = PipeRelay::Start(kPipe);
  if (!started.ok()) return started.error();
  std::shared_ptr<PipeRelay> relay = std::move(started.value());
  Endpoint e;
  e.name = kPipe;
  e.target = "127.0.0.1:" + std::to_string(relay->port());
  e.args = BaseChannelArgs();
  // gRPC's HTTP CONNECT handshake, which it otherwise does for proxies, opens every connection
  // with the relay's token.
  e.args.SetString("grpc.http_connect_server", "halvorn-pm");
  e.args.SetString("grpc.http_connect_headers",
                   std::string(kRelayTokenHeader) + ":" + relay->token());
  e.failure = [r = relay.get()] { return r->LastFailure(); };
  e.refusal = [r = relay.get()] { return r->Refusal(); };
  e.keep_alive = std::move(relay);
  return e;
}

std::string PipeHelp() {
  return std::string("call over the named pipe ") + kPipe +
         " (only Local System and administrators may open it) instead of TCP";
}

}  // namespace halvorn::pmctl
