// The helper's endpoints on Windows, each through the client's own relay: gRPC speaks TCP only and
// cannot be handed a connection, so the relay's connection to the endpoint is the one whose server
// is checked before anything is passed on.
#include <grpc/grpc.h>

#include "endpoint.h"
#include "pipe_relay_win32.h"
#include "relay_handshake.h"

namespace halvorn::pmctl {
namespace {

constexpr char kPipe[] = R"(\\.\pipe\halvorn-pm)";

// The endpoint `name` reached through the relay `started`.
Result<Endpoint> Relayed(const std::string& name, Result<std::unique_ptr<PipeRelay>> started) {
  if (!started.ok()) return started.error();
  std::shared_ptr<PipeRelay> relay = std::move(started.value());
  Endpoint e;
  e.name = name;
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

}  // namespace

Result<Endpoint> PipeEndpoint() {
  return Relayed(kPipe, PipeRelay::Start(kPipe));
}

Result<Endpoint> TcpEndpoint(const std::string& addr) {
  return Relayed(addr, PipeRelay::StartTcp(addr));
}

std::string PipeHelp() {
  return std::string("call over the named pipe ") + kPipe +
         " (only Local System and administrators may open it) instead of TCP";
}

}  // namespace halvorn::pmctl
