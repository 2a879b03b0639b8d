#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halvorn {

// Who is calling: the process at the other end of a connection and its user, learned once when
// the connection was accepted, put into the call context by the gate and carried by every call on
// it.
struct Caller {
  std::string user;         // "alice(1000)" on POSIX, "HOST\alice" on Windows (or the SID's text)
  uint32_t pid = 0;         // 0 where no process could be found for the connection
  bool privileged = false;  // root or an administrator

  // The account, compared exactly (byte for byte, never by name): Windows the user SID's bytes
  // (EqualSid compares the same), POSIX the uid in decimal. Empty for a caller nobody could name
  // (a Wine TCP peer), which is served with any local user's rights only.
  std::string account;

  // POSIX: the ids a file is opened with as this caller: the uid, the process's group and its
  // supplementary groups. Windows keeps none: the process token holds them.
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;

  // Windows: the caller's process, opened when its connection was accepted and kept open, so
  // that its id cannot name another process while the connection lasts (a HANDLE, closed with
  // the last copy). Empty on POSIX.
  std::shared_ptr<void> process;

  // "alice(1000) pid=4242", as the call log and the audit trail show it.
  std::string Text() const { return user + " pid=" + std::to_string(pid); }
};

}  // namespace halvorn
