#include <cstdlib>

#include "server/server.h"

namespace halvorn::server {

namespace {
// Tests may move the TCP endpoint off the real port; the product always uses kTcpAddr.
std::string TcpAddr() {
  const char* a = std::getenv("HALVORN_TCP_ADDR");
  return a != nullptr && *a != '\0' ? a : kTcpAddr;
}
}  // namespace

Result<Listeners> NewListeners() {
  auto pipe = platform::ListenPipe(kPipePath);
  if (!pipe.ok()) return Error::Wrap(std::string("listen pipe ") + kPipePath, pipe.error());
  std::shared_ptr<platform::Listener> pipe_l = std::move(pipe.value());

  const std::string tcp_addr = TcpAddr();
  auto tcp = platform::ListenTcp(tcp_addr);
  if (!tcp.ok()) {
    pipe_l->Close();  // so that a retry can open the pipe again
    return Error::Wrap("listen tcp " + tcp_addr, tcp.error());
  }
  std::shared_ptr<platform::Listener> tcp_l = std::move(tcp.value());

  Listeners ls;
  ls.list = {pipe_l, tcp_l};
  ls.addr = pipe_l->Addr() + ", " + tcp_l->Addr();
  ls.cleanup = [pipe_l, tcp_l] {
    pipe_l->Close();
    tcp_l->Close();
  };
  return ls;
}

MaybeError Run(std::shared_ptr<const Context> ctx) {
  auto ls = NewListeners();
  if (!ls.ok()) return ls.error();
  auto err = Serve(std::move(ctx), ls.value());
  ls.value().cleanup();
  return err;
}

}  // namespace halvorn::server
