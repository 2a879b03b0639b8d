#pragma once

#include <windows.h>

#include "common/error.h"

namespace halvorn::platform::win32 {

// The error of a TCP bind refused with `err` (WSAEADDRINUSE or WSAEACCES), `holder` being the
// process the system names as listening on the port (0: none). WSAEACCES with nobody listening is
// a port inside an excluded range: kPortReservedText. Otherwise "bind: <system message>" and, where
// known, who holds the port.
Error TcpBindError(DWORD err, DWORD holder);

}  // namespace halvorn::platform::win32
