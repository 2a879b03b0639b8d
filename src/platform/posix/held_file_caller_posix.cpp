// Opening a caller-named file with the caller's rights: the thread's file-system ids and groups
// are the caller's for the open only (setfsuid/setfsgid and the raw setgroups are per thread,
// unlike glibc's setgroups, which changes every thread of the process).
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/held_file.h"
#include "platform/posix/peer_caller_posix.h"
#include "platform/posix/syserror_posix.h"

namespace halvorn::platform {
namespace {

// Takes on `caller`'s file-system identity on this thread until destroyed.
class ScopedFsIdentity {
 public:
  explicit ScopedFsIdentity(const posix::PeerCaller& caller) {
    groups_.resize(static_cast<size_t>(::getgroups(0, nullptr)));
    if (!groups_.empty()) ::getgroups(static_cast<int>(groups_.size()), groups_.data());
    ok_ = ::syscall(SYS_setgroups, caller.groups.size(), caller.groups.data()) == 0;
    gid_ = static_cast<gid_t>(::setfsgid(caller.gid));
    uid_ = static_cast<uid_t>(::setfsuid(caller.uid));
    // setfsuid answers the previous id whether or not it changed: ask again to know.
    ok_ = ok_ && static_cast<uid_t>(::setfsuid(caller.uid)) == caller.uid &&
          static_cast<gid_t>(::setfsgid(caller.gid)) == caller.gid;
  }
  ~ScopedFsIdentity() {
    ::setfsuid(uid_);
    ::setfsgid(gid_);
    ::syscall(SYS_setgroups, groups_.size(), groups_.data());
  }
  ScopedFsIdentity(const ScopedFsIdentity&) = delete;
  ScopedFsIdentity& operator=(const ScopedFsIdentity&) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<gid_t> groups_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool ok_ = false;
};

}  // namespace

Result<HeldFile> HeldFile::OpenAsCaller(const std::string& path, const std::string& peer) {
  const auto caller = posix::PeerCallerOf(peer);
  // A call that came through none of our listeners, or from root, opens with our own rights.
  if (!caller || caller->uid == 0 || caller->uid == ::geteuid()) return Open(path);
  auto held = [&]() -> Result<HeldFile> {
    const ScopedFsIdentity as(*caller);
    if (!as.ok()) return SysError("open " + path, EPERM);
    return Open(path);
  }();
  // What the caller may not read does not exist for them.
  if (!held.ok() && (held.error().SysCode() == EACCES || held.error().SysCode() == EPERM)) {
    return SysError("open " + path, ENOENT);
  }
  return held;
}

}  // namespace halvorn::platform
