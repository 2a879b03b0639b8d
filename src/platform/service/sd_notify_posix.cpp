#include "platform/service/sd_notify_posix.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/strings.h"
#include "platform/posix/syserror_posix.h"
#include "platform/posix/unique_fd_posix.h"

namespace halvorn::platform {
namespace {

// Fills `addr` for a path or '@' abstract name; answers the address length or 0 when malformed.
socklen_t MakeAddress(const std::string& address, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const bool abstract = address[0] == '@';
  if (!abstract && address[0] != '/') return 0;
  if (address.size() > sizeof addr.sun_path - (abstract ? 0 : 1)) return 0;
  std::memcpy(addr.sun_path, address.data(), address.size());
  if (abstract) addr.sun_path[0] = '\0';
  // An abstract name is exactly as long as given; trailing NULs would be part of it.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                (abstract ? 0 : 1));
}

using Fd = UniqueFd;

}  // namespace

Result<NotifySocket> NotifySocket::FromEnvironment() {
  const char* a = std::getenv("NOTIFY_SOCKET");
  return Connect(a == nullptr ? "" : a);
}

Result<NotifySocket> NotifySocket::Connect(const std::string& address) {
  if (address.empty()) return NotifySocket("");
  sockaddr_un addr;
  const socklen_t len = MakeAddress(address, addr);
  if (len == 0) return SysError("notify socket " + Quote(address), EINVAL);
  // Only a reachability check: every notification uses a socket of its own, so a manager that
  // re-created its socket is still reached.
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return SysError("notify socket " + Quote(address), errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return SysError("notify socket " + Quote(address), errno);
  }
  return NotifySocket(address);
}

MaybeError NotifySocket::Send(std::string_view state) const {
  if (address_.empty()) return std::nullopt;
  sockaddr_un addr;
  const socklen_t len = MakeAddress(address_, addr);
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return SysError("notify", errno);
  if (::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&addr), len) < 0) {
    return SysError("notify", errno);
  }
  return std::nullopt;
}

std::string NotifyText(const ServiceStatus& s) {
  std::string text;
  switch (s.state) {
    case kStateStartPending:
      text = "STATUS=starting";
      break;
    case kStateRunning:
      text = "READY=1\nSTATUS=running";
      break;
    case kStateStopPending:
      text = "STOPPING=1\nSTATUS=stopping";
      break;
    case kStateStopped: {
      const bool specific = s.win32_exit_code == kErrorServiceSpecificError;
      const uint32_t code = specific ? s.service_specific_exit_code : s.win32_exit_code;
      text = "STATUS=stopped";
      if (code != 0) {
        text += specific ? " (service-specific exit code " : " (exit code ";
        text += std::to_string(code) + ")";
      }
      text += "\nEXIT_STATUS=" + std::to_string(code);
      break;
    }
    default:
      text = "STATUS=state " + std::to_string(s.state);
      break;
  }
  // A wait hint asks the manager for more time, as the service manager's check points do.
  if (s.wait_hint != 0) {
    text += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{s.wait_hint} * 1000);
  }
  return text;
}

}  // namespace halvorn::platform
