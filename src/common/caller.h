#pragma once

#include <cstdint>
#include <string>

namespace halvorn {

// Who is calling: the process at the other end of a connection and its user, learned once when
// the connection was accepted and carried by every call on it.
struct Caller {
  std::string user;         // "alice(1000)" on POSIX, "HOST\alice" on Windows
  uint32_t pid = 0;         // 0 where no process could be found for the connection
  bool privileged = false;  // root or an administrator

  // "alice(1000) pid=4242", as the call log and the audit trail show it.
  std::string Text() const { return user + " pid=" + std::to_string(pid); }
};

}  // namespace halvorn
