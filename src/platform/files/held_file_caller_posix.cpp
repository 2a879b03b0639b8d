// Opening a caller-named file with the caller's rights: the thread's file-system ids and groups
// are the caller's for the open only (setfsuid/setfsgid and the raw setgroups are per thread,
// unlike glibc's setgroups, which changes every thread of the process).
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/files/held_file.h"
#include "platform/files/held_file_posix.h"
#include "platform/posix/syserror_posix.h"

namespace halvorn::platform {
namespace posix {

ScopedFsIdentity::ScopedFsIdentity(const Caller& caller) {
  groups_.resize(static_cast<size_t>(::getgroups(0, nullptr)));
  if (!groups_.empty()) ::getgroups(static_cast<int>(groups_.size()), groups_.data());
  const std::vector<gid_t> groups(caller.groups.begin(), caller.groups.end());
  ok_ = ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
  gid_ = static_cast<gid_t>(::setfsgid(caller.gid));
  uid_ = static_cast<uid_t>(::setfsuid(caller.uid));
  // setfsuid answers the previous id whether or not it changed: ask again to know.
  ok_ = ok_ && static_cast<uid_t>(::setfsuid(caller.uid)) == caller.uid &&
        static_cast<gid_t>(::setfsgid(caller.gid)) == caller.gid;
}

ScopedFsIdentity::~ScopedFsIdentity() {
  ::setfsuid(uid_);
  ::setfsgid(gid_);
  ::syscall(SYS_setgroups, groups_.size(), groups_.data());
}

}  // namespace posix

Result<HeldFile> HeldFile::OpenAsCaller(const std::string& path, const Caller& caller) {
  // Root and the helper's own user are not restricted.
  if (caller.privileged || (!caller.account.empty() && caller.uid == ::geteuid())) {
    return Open(path);
  }
  // One nobody could name has any local user's rights: nobody's, in no group but nogroup.
  Caller anyone;
  anyone.uid = anyone.gid = 65534;
  const Caller& as_whom = caller.account.empty() ? anyone : caller;
  // What the caller may not read does not exist for them.
  auto held = [&]() -> Result<HeldFile> {
    const posix::ScopedFsIdentity as(as_whom);
    if (!as.ok()) return SysError("open " + path, EPERM);
    return Open(path);
  }();
  if (!held.ok() && (held.error().SysCode() == EACCES || held.error().SysCode() == EPERM)) {
    return SysError("open " + path, ENOENT);
  }
  if (held.ok()) held.value().h_->caller = as_whom;
  return held;
}

}  // namespace halvorn::platform
