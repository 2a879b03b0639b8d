#pragma once

#include <optional>
#include <string>

#include "common/caller.h"
#include "platform/files/held_file.h"
#include "platform/posix/unique_fd_posix.h"

namespace halvorn::platform {

struct HeldFile::Handle {
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();  // deletes a private copy, overwritten first when `wipe`

  UniqueFd dir;
  UniqueFd file;
  std::string name;    // the file's name inside `dir`
  std::string native;  // the file's path on this machine
  bool private_copy = false;
  bool wipe = false;
  // The caller it was opened for (OpenAsCaller, an unrestricted caller excepted): removal is
  // made as them too.
  std::optional<Caller> caller;
};

namespace posix {

// Takes on `caller`'s file-system identity on this thread until destroyed (setfsuid/setfsgid and
// the raw setgroups are per thread, unlike glibc's setgroups, which changes every thread).
class ScopedFsIdentity {
 public:
  explicit ScopedFsIdentity(const Caller& caller);
  ~ScopedFsIdentity();
  ScopedFsIdentity(const ScopedFsIdentity&) = delete;
  ScopedFsIdentity& operator=(const ScopedFsIdentity&) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<gid_t> groups_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool ok_ = false;
};

}  // namespace posix
}  // namespace halvorn::platform
