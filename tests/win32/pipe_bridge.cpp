// Test helper: makes a named pipe reachable from outside Wine. Listens on 127.0.0.1:PORT and
// relays each connection to a fresh client connection of the pipe.
//   pipe_bridge.exe PIPE PORT
// Prints "bridge listening pid=N" (N: its Windows process id, the pipe's client) once it accepts
// connections; runs until killed.
#include <winsock2.h>
//
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/net/relay_win32.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace win32 = halvorn::platform::win32;

namespace {

win32::UniqueHandle OpenPipe(const std::wstring& name) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    win32::UniqueHandle h(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (h.valid() || ::GetLastError() != ERROR_PIPE_BUSY) return h;
    ::WaitNamedPipeW(name.c_str(), 100);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pipe_bridge PIPE PORT\n");
    return 2;
  }
  const std::wstring pipe = win32::Widen(argv[1]);
  auto s = win32::NewSocket();
  if (!s.ok()) {
    std::fprintf(stderr, "pipe_bridge: %s\n", s.error().Text().c_str());
    return 1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(std::stoi(argv[2])));
  if (::bind(s.value(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.value(), SOMAXCONN) != 0) {
    std::fprintf(stderr, "pipe_bridge: %s\n",
                 win32::WinError("listen", ::WSAGetLastError()).Text().c_str());
    return 1;
  }
  std::printf("bridge listening pid=%lu\n", ::GetCurrentProcessId());
  std::fflush(stdout);

  win32::RelayGroup relays;
  for (;;) {
    const SOCKET conn = ::accept(s.value(), nullptr, nullptr);
    if (conn == INVALID_SOCKET) {
      ::Sleep(10);
      continue;
    }
    auto h = OpenPipe(pipe);
    if (!h.valid()) {
      std::fprintf(stderr, "pipe_bridge: %s\n", win32::LastError("open pipe").Text().c_str());
      ::closesocket(conn);
      continue;
    }
    relays.Start(win32::SocketStream(conn), win32::PipeStream(std::move(h)));
  }
}
