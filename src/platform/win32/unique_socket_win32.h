#pragma once

// <winsock2.h> before <windows.h>: the Windows headers depend on order.
#include <winsock2.h>

#include "platform/win32/unique_resource_win32.h"

namespace halvorn::platform::win32 {

struct SocketTraits {
  using Type = SOCKET;
  static SOCKET None() { return INVALID_SOCKET; }
  static bool Held(SOCKET s) { return s != INVALID_SOCKET; }
  static void Close(SOCKET s) { ::closesocket(s); }
};
// Owns a Winsock socket (INVALID_SOCKET means "none").
using UniqueSocket = UniqueResource<SocketTraits>;

}  // namespace halvorn::platform::win32
