#include "platform/win32/caller_token_win32.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32/caller_win32.h"

namespace halvorn::platform::win32 {
namespace {

// The SID of the account `name` ("DOMAIN\user"), or empty when it cannot be found.
std::vector<BYTE> AccountSid(const std::string& name) {
  const std::wstring wname = Widen(name);
  DWORD sid_size = 0;
  DWORD domain_len = 0;
  SID_NAME_USE use;
  ::LookupAccountNameW(nullptr, wname.c_str(), nullptr, &sid_size, nullptr, &domain_len, &use);
  if (sid_size == 0) return {};
  std::vector<BYTE> sid(sid_size);
  std::wstring domain(domain_len, L'\0');
  if (!::LookupAccountNameW(nullptr, wname.c_str(), sid.data(), &sid_size, domain.data(),
                            &domain_len, &use)) {
    return {};
  }
  return sid;
}

}  // namespace

Result<UniqueHandle> CallerImpersonationToken(const Caller& caller) {
  const std::string op = "act as " + caller.Text();
  if (caller.pid == 0) return Error(op + ": no process known");
  const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, caller.pid));
  if (!process.valid()) return LastError(op + ": open process");
  // A handle kept open elsewhere keeps an ended process's id from reuse, not its rights current.
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process.get(), &exit_code)) return LastError(op + ": process state");
  if (exit_code != STILL_ACTIVE) return Error(op + ": the process has ended");
  HANDLE t = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_DUPLICATE | TOKEN_QUERY, &t)) {
    return LastError(op + ": open process token");
  }
  const UniqueHandle token(t);
  // The id may belong to another user's process by now: checked on the very token we copy.
  const auto user = TokenUserSid(token.get());
  const auto expected = AccountSid(caller.user);
  if (user.empty() || expected.empty() ||
      !::EqualSid(const_cast<BYTE*>(user.data()), const_cast<BYTE*>(expected.data()))) {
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
