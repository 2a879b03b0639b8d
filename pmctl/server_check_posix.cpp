// POSIX: the client dials the connection itself, asks the kernel who holds its far end (the Unix
// socket's SO_PEERCRED, sock_diag for TCP) and only then hands the connection to gRPC, so the
// process checked is the one the request reaches.
#include <arpa/inet.h>
#include <grpcpp/create_channel_posix.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "platform/net/caller_posix.h"
#include "platform/net/host_port.h"
#include "platform/posix/syserror_posix.h"
#include "platform/posix/unique_fd_posix.h"
#include "server_check.h"

namespace halvorn::pmctl {
namespace {

using platform::SysError;
using platform::UniqueFd;
using platform::posix::PeerCaller;

constexpr std::string_view kUnixScheme = "unix:";

// Connects the non-blocking socket `fd`, waiting at most `limit` for the far end to accept.
MaybeError ConnectWithin(int fd, const sockaddr* addr, socklen_t len, std::chrono::seconds limit) {
  if (::connect(fd, addr, len) == 0) return std::nullopt;
  if (errno != EINPROGRESS) return SysError("connect", errno);
  pollfd p{fd, POLLOUT, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, static_cast<int>(limit.count() * 1000));
  } while (n < 0 && errno == EINTR);
  if (n == 0) return Error("no answer within " + std::to_string(limit.count()) + " s");
  int err = 0;
  socklen_t elen = sizeof err;
  if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) {
    return SysError("connect", errno);
  }
  if (err != 0) return SysError("connect", err);
  return std::nullopt;
}

Result<UniqueFd> DialUnix(const std::string& path, std::chrono::seconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return SysError("connect", ENAMETOOLONG);
  path.copy(addr.sun_path, path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return SysError("socket", errno);
  if (auto err =
          ConnectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr, limit)) {
    return *err;
  }
  return fd;
}

Result<UniqueFd> DialTcp(const std::string& addr_text, std::chrono::seconds limit) {
  auto hp = platform::SplitHostPort(addr_text);
  if (!hp.ok()) return hp.error();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(hp.value().port);
  const std::string host = hp.value().host == "localhost" ? "127.0.0.1" : hp.value().host;
  // The helper listens on the IPv4 loopback address only, and only a local far end can be told.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Error("not an IPv4 address: " + hp.value().host);
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return SysError("socket", errno);
  if (auto err =
          ConnectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr, limit)) {
    return *err;
  }
  return fd;
}

// Who serves the connected socket `fd`: the same look-ups the helper makes of its callers.
std::optional<PeerCaller> ServerOf(int fd, bool unix_socket,
                                   std::chrono::steady_clock::time_point until) {
  // The listener's credentials, fixed when it began to listen.
  if (unix_socket) return platform::posix::UnixPeerCaller(fd);
  for (;;) {
    if (auto owner = platform::posix::TcpPeerCaller(fd)) {
      // Its process is looked for in /proc by the caller table's own lookup.
      platform::posix::RememberCaller(fd, std::move(*owner));
      return platform::posix::PeerCallerOf("fd:" + std::to_string(fd));
    }
    // Not accepted yet: the far end belongs to no process (no inode; the kernel names root as its
    // owner). A squatter could leave it so until the request were sent: wait for the accept.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Result<CheckedChannel> OpenChecked(const Endpoint& endpoint, std::chrono::seconds limit) {
  const bool unix_socket = endpoint.target.compare(0, kUnixScheme.size(), kUnixScheme) == 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  auto fd = unix_socket ? DialUnix(endpoint.target.substr(kUnixScheme.size()), limit)
                        : DialTcp(endpoint.target, limit);
  if (!fd.ok()) return Error("could not connect to " + endpoint.name + ": " + fd.error().Text());
  const auto server = ServerOf(fd.value().get(), unix_socket, until);
  if (!server) return Error(endpoint.name + ": the process serving it cannot be told");
  if (server->caller.uid != 0 && server->caller.uid != ::geteuid()) {
    return Error(NotTheService(endpoint.name, server->caller.user, server->caller.pid));
  }
  return CheckedChannel{
      grpc::CreateCustomInsecureChannelFromFd(endpoint.name, fd.value().release(), endpoint.args),
      true};
}

}  // namespace halvorn::pmctl
