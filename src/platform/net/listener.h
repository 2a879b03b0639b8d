#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace halvorn::platform {

// The RPC server as listeners see it, built by the layer above, which alone knows the server.
// A platform uses whichever of the two ways in it can.
struct ServerEntry {
  // Serves a connected stream socket, given by its descriptor (where the server adopts sockets).
  std::function<void(int fd)> adopt_socket;
  // The server's own loopback port, where accepted connections are relayed (where it cannot).
  int loopback_port = 0;
};

// How accepted connections reach the server: a platform detail. On POSIX the server adopts each
// accepted socket; on Windows connections are relayed. One host serves every listener of a server.
class ConnectionHost {
 public:
  ConnectionHost();
  ~ConnectionHost();
  ConnectionHost(const ConnectionHost&) = delete;
  ConnectionHost& operator=(const ConnectionHost&) = delete;

  // The address the server must listen on itself for relayed connections; empty when the
  // platform hands over sockets instead.
  static std::string LoopbackListenAddr();
  // Accepted connections reach the server through `entry` from now on.
  void Attach(ServerEntry entry);
  // Connections accepted from now on are closed: the graceful stop has begun.
  void Detach();
  // After the server has stopped: ends every connection still open, at once.
  void CloseAll();

  // Defined by each platform, for its own listeners.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The endpoint as the log shows it: the pipe path or "127.0.0.1:50052".
  virtual const std::string& Addr() const = 0;
  // Accepts connections and hands them to `host` until Close(); answers an error only when the
  // listener fails on its own.
  virtual MaybeError Serve(ConnectionHost& host) = 0;
  // Stops accepting and releases the endpoint. Safe to call more than once and from any thread.
  virtual void Close() = 0;
};

// The named pipe "\\.\pipe\NAME" (on POSIX its Unix-socket stand-in), reachable only by the
// machine's administrators and the helper's own account.
Result<std::unique_ptr<Listener>> ListenPipe(const std::string& pipe_path);
// A TCP listener on an IPv4 "host:port".
// Windows: the listener takes the port for its exclusive use, which the previous run's last
// connections (TIME_WAIT ones included) refuse for a while after a restart; such a bind is
// retried for up to 30 s, calling `waiting` about once a second meanwhile so that a service start
// can report its progress; `waiting` answering false gives up at once. A port inside a range the
// system reserved fails with kPortReservedText. POSIX binds with SO_REUSEADDR, which connections
// of an earlier run do not block, and tries once.
Result<std::unique_ptr<Listener>> ListenTcp(const std::string& addr,
                                            const std::function<bool()>& waiting = {});

// The whole message of a bind refused because the port lies in an excluded port range.
inline constexpr char kPortReservedText[] =
    "port is reserved by the system (netsh int ipv4 show excludedportrange protocol=tcp)";

}  // namespace halvorn::platform
