#pragma once

// Acting as a caller on Windows: a copy of their process's token, put on the calling thread for
// one scope only.
#include <windows.h>

#include "common/caller.h"
#include "common/error.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform::win32 {

// An impersonation token copied from the token of process `caller.pid`, whose user must still be
// `caller.user`: the process may have ended since its connection was accepted and its id been
// given to a process of another user, whose rights the caller must not borrow. Fails (closed) when
// the process is gone, its token cannot be read or its user is another.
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
