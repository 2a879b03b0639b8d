#include "platform/net/caller_token_win32.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/net/caller_win32.h"
#include "platform/win32/unique_handle_win32.h"

namespace halvorn::platform::win32 {
namespace {

// Groups every local user has: only these keep granting access to a caller nobody could name.
bool AnyUserGroup(PSID sid) {
  for (const auto type :
       {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid, WinLocalSid, WinInteractiveSid}) {
    if (::IsWellKnownSid(sid, type)) return true;
  }
  return false;
}

// Any local user's rights and no more: a copy of the service's own token whose user and every
// other group count only to deny, without privileges.
Result<UniqueHandle> AnyUserToken(const std::string& op) {
  HANDLE t = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &t)) {
    return LastError(op + ": open own token");
  }
  const UniqueHandle own(t);
  DWORD size = 0;
  ::GetTokenInformation(own.get(), TokenGroups, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (size == 0 || !::GetTokenInformation(own.get(), TokenGroups, buf.data(), size, &size)) {
    return LastError(op + ": read own groups");
  }
  auto user = TokenUserSid(own.get());
  if (user.empty()) return Error(op + ": read own user");
  std::vector<SID_AND_ATTRIBUTES> deny{{user.data(), 0}};
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& g = groups->Groups[i];
    // The integrity label is no group to grant by.
    if ((g.Attributes & SE_GROUP_INTEGRITY) != 0 || AnyUserGroup(g.Sid)) continue;
    deny.push_back({g.Sid, 0});
  }
  HANDLE restricted = nullptr;
  if (!::CreateRestrictedToken(own.get(), DISABLE_MAX_PRIVILEGE, static_cast<DWORD>(deny.size()),
                               deny.data(), 0, nullptr, 0, nullptr, &restricted)) {
    return LastError(op + ": restrict token");
  }
  const UniqueHandle primary(restricted);
  HANDLE dup = nullptr;
  if (!::DuplicateTokenEx(primary.get(), TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr,
                          SecurityImpersonation, TokenImpersonation, &dup)) {
    return LastError(op + ": duplicate token");
  }
  return UniqueHandle(dup);
}

}  // namespace

Result<UniqueHandle> CallerImpersonationToken(const Caller& caller) {
  const std::string op = "act as " + caller.Text();
  // Nobody could name it (a TCP peer where the system's table names no owners): any local user.
  if (caller.account.empty()) return AnyUserToken(op);
  // The handle from the accept keeps the process's id from naming another process since.
  UniqueHandle opened;
  HANDLE process = static_cast<HANDLE>(caller.process.get());
  if (process == nullptr) {
    if (caller.pid == 0) return Error(op + ": no process known");
    opened.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, caller.pid));
    if (!opened.valid()) return LastError(op + ": open process");
    process = opened.get();
  }
  // A handle kept open keeps an ended process's id from reuse, not its rights current.
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process, &exit_code)) return LastError(op + ": process state");
  if (exit_code != STILL_ACTIVE) return Error(op + ": the process has ended");
  HANDLE t = nullptr;
  if (!::OpenProcessToken(process, TOKEN_DUPLICATE | TOKEN_QUERY, &t)) {
    return LastError(op + ": open process token");
  }
  const UniqueHandle token(t);
  // The id may belong to another user's process by now: checked on the very token we copy.
  auto user = TokenUserSid(token.get());
  std::string expected = caller.account;
  if (user.empty() || expected.size() < 8 || !::IsValidSid(expected.data()) ||
      !::EqualSid(user.data(), expected.data())) {
    return Error(op + ": the process is no longer the caller's");
  }
  HANDLE dup = nullptr;
  if (!::DuplicateTokenEx(token.get(), TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr,
                          SecurityImpersonation, TokenImpersonation, &dup)) {
    return LastError(op + ": duplicate token");
  }
  return UniqueHandle(dup);
}

ScopedImpersonation::ScopedImpersonation(HANDLE token) {
  HANDLE previous = nullptr;
  // Read with the process's own rights: the thread's token need not let itself be read.
  if (::OpenThreadToken(::GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, &previous)) {
    previous_.reset(previous);
  } else if (::GetLastError() != ERROR_NO_TOKEN) {
    error_ = LastError("impersonate: read the thread's token");
    return;
  }
  if (!::SetThreadToken(nullptr, token)) {
    error_ = LastError("impersonate");
    return;
  }
  active_ = true;
}

ScopedImpersonation::~ScopedImpersonation() {
  if (!active_) return;
  // A thread left acting as the caller would serve later calls with the caller's rights, or
  // with another caller's: ending the process is the lesser harm.
  if (!::SetThreadToken(nullptr, previous_.get())) std::abort();
}

}  // namespace halvorn::platform::win32
