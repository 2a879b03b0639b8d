/*
 * Makes both ends of a loopback connection: the listener reports the port it got, and the caller
 * passes that to the connecting side. Each socket returned is the caller's to close; on failure it
 * is closed here.
 */
#include "endpoints.h"

#include <ws2tcpip.h>

#include "platform/net/relay_win32.h"

namespace halvorn::testing {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

SOCKET ListenLoopback(uint16_t& port) {
  auto s = platform::win32::NewSocket();
  if (!s.ok()) return INVALID_SOCKET;
  // Port 0 asks the system for a free one; getsockname then overwrites the address with the port
  // actually bound.
  sockaddr_in a = Loopback(0);
  int len = sizeof a;
  if (::bind(s.value(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s.value(), SOMAXCONN) != 0 ||
      ::getsockname(s.value(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::closesocket(s.value());
    return INVALID_SOCKET;
  }
  port = ntohs(a.sin_port);
  return s.value();
}

SOCKET ConnectLoopback(uint16_t port, int rcvbuf) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  // Windows takes this timeout as a DWORD of milliseconds, not a timeval.
  const DWORD timeout_ms = 15000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
               sizeof timeout_ms);
  // Set before connect, because the TCP window scale is agreed in the handshake.
  if (rcvbuf > 0) {
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf);
  }
  const sockaddr_in a = Loopback(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

std::string TestPipeName(const char* what) {
  // The same word gives the same name within a process: "serve" in process 1234 ends in
  // serve-1234.
  return "\\\\.\\pipe\\halvorn-test-" + std::string(what) + "-" +
         std::to_string(::GetCurrentProcessId());
}

}  // namespace halvorn::testing
