#include "server/run.h"

#include <cstdlib>

#include "platform/net/host_port.h"
#include "server/server.h"

namespace halvorn::server {

namespace {
// Tests may move the TCP endpoint off the real port; the product always uses kTcpAddr. Only a
// loopback address is taken: one stray variable must never open the service to the network.
Result<std::string> TcpAddr() {
  const char* a = std::getenv("HALVORN_TCP_ADDR");
  if (a == nullptr || *a == '\0') return std::string(kTcpAddr);
  const std::string addr = a;
  auto hp = platform::SplitHostPort(addr);
  if (!hp.ok()) return Error::Wrap("listen tcp " + addr, hp.error());
  if (!platform::IsLoopbackIPv4(hp.value().host)) {
    return Error("listen tcp " + addr + ": not a loopback address");
  }
  return addr;
}
}  // namespace

Result<Listeners> NewListeners(const std::function<void()>& waiting) {
  auto addr = TcpAddr();
  if (!addr.ok()) return addr.error();
  const std::string& tcp_addr = addr.value();
  auto pipe = platform::ListenPipe(kPipePath);
  if (!pipe.ok()) return Error::Wrap(std::string("listen pipe ") + kPipePath, pipe.error());
  std::shared_ptr<platform::Listener> pipe_l = std::move(pipe.value());

  auto tcp = platform::ListenTcp(tcp_addr, [&waiting] {
    if (waiting) waiting();
    return true;
  });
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

MaybeError Run(std::shared_ptr<const Context> ctx, const StartProgress& progress) {
  auto ls = NewListeners(progress.waiting);
  if (!ls.ok()) return ls.error();
  if (progress.ready) progress.ready();
  auto err = Serve(std::move(ctx), ls.value());
  ls.value().cleanup();
  return err;
}

}  // namespace halvorn::server
