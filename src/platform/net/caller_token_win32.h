#pragma once

// Acting as a caller on Windows: a copy of their process's token, put on the calling thread for
// one scope only.
#include <windows.h>

#include "common/caller.h"
#include "common/error.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform::win32 {

// An impersonation token copied from the token of the caller's process (the handle kept since its
// connection was accepted, else process `caller.pid`), whose user must still be the caller's
// account (its SID, compared with EqualSid; never a name, which may not resolve): the process may
// have ended and its id been given to a process of another user, whose rights the caller must not
// borrow. Fails (closed) when the process is gone, its token cannot be read or its user is
// another. A caller with no account (nobody could name it) gets any local user's rights and no
// more: a restricted copy of the service's token in which only Everyone, Users, Authenticated
// Users and the local logon groups grant access, without privileges.
Result<UniqueHandle> CallerImpersonationToken(const Caller& caller);

// Makes `token` (an impersonation token) the calling thread's for this object's lifetime, then
// restores the thread's own token (none, normally) on every way out. Other threads keep the
// service's rights throughout. A thread that cannot be given back its own token ends the process:
// it would go on with the caller's rights.
class ScopedImpersonation {
 public:
  explicit ScopedImpersonation(HANDLE token);
  ~ScopedImpersonation();
  ScopedImpersonation(const ScopedImpersonation&) = delete;
  ScopedImpersonation& operator=(const ScopedImpersonation&) = delete;

  // Absent when the thread now acts as the caller.
  const MaybeError& error() const { return error_; }

 private:
  UniqueHandle previous_;  // the thread's token before, if it had one
  bool active_ = false;
  MaybeError error_;
};

}  // namespace halvorn::platform::win32
