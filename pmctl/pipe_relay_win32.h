#pragma once

// gRPC on Windows speaks TCP only, so the client reaches the helper's named pipe through a relay
// of its own: a listener on 127.0.0.1 (an ephemeral port) whose connections are passed on, each
// to a fresh client connection of the pipe. Any local process could connect to that port, so a
// connection is passed on only after it has presented the relay's random token (see
// relay_handshake.h): without it, any local user could reach the pipe as this process's user.
#include <winsock2.h>
//
#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/error.h"
#include "platform/net/relay_win32.h"
#include "platform/win32/unique_handle_win32.h"

namespace halvorn::pmctl {

class PipeRelay {
 public:
  // Listens for connections to `pipe` ("\\.\pipe\NAME").
  static Result<std::unique_ptr<PipeRelay>> Start(const std::string& pipe);
  // Listens for connections to the TCP endpoint `addr` (host:port): gRPC on Windows cannot be
  // handed a socket, so the relay's connection is the one whose server is checked.
  static Result<std::unique_ptr<PipeRelay>> StartTcp(const std::string& addr);
  ~PipeRelay();
  PipeRelay(const PipeRelay&) = delete;
  PipeRelay& operator=(const PipeRelay&) = delete;

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // Why the pipe could not be used the last time it was tried ("" when it always could).
  std::string LastFailure() const;
  // Why the process serving the pipe was not trusted with a request ("" when it was, or when the
  // pipe was never opened).
  std::string Refusal() const;

 private:
  static Result<std::unique_ptr<PipeRelay>> Listen(std::string target, bool tcp);
  PipeRelay(std::string target, bool tcp, std::string token, SOCKET listener, uint16_t port);
  // Opens the far end of one relayed connection; `refusal` names its server when that is not the
  // service (then nothing may be passed on).
  Result<std::unique_ptr<platform::win32::Stream>> OpenFarEnd(std::string* refusal);
  void AcceptLoop();
  void Serve(SOCKET conn);
  void Handshake(std::unique_ptr<platform::win32::Stream> conn, HANDLE limit);
  void Fail(const std::string& why);

  // First, so that it ends last: relays still running are aborted once nothing starts new ones.
  platform::win32::RelayGroup relays_;
  const std::string pipe_;  // or the TCP address, with `tcp_`
  const bool tcp_;
  const std::string token_;
  const SOCKET listener_;
  const uint16_t port_;
  platform::win32::UniqueHandle stop_;  // set: accept no more, give up handshakes
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int serving_ = 0;          // handshakes running
  std::set<HANDLE> limits_;  // their time limits (waitable timers), fired early by a stop
  std::string last_failure_;
  std::string refusal_;
};

}  // namespace halvorn::pmctl
