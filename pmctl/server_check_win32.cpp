// Windows: the pipe is reached through the client's own relay, which checks the process serving
// each pipe connection it opens (GetNamedPipeServerProcessId) before passing a byte on.
#include "server_check_win32.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "platform/net/caller_win32.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"
#include "server_check.h"

namespace halvorn::pmctl {

namespace win32 = platform::win32;

std::string ServerRefusal(const std::string& endpoint, DWORD pid) {
  const auto server = win32::ProcessCaller(pid);
  if (!server) return NotTheService(endpoint, "an unknown user", pid);
  if (server->privileged) return "";
  const win32::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  HANDLE t = nullptr;
  if (process.valid() && ::OpenProcessToken(process.get(), TOKEN_QUERY, &t)) {
    const win32::UniqueHandle token(t);
    const auto own = win32::OwnUserSid();
    if (!own.empty() && win32::TokenUserSid(token.get()) == own) return "";
  }
  return NotTheService(endpoint, server->user, pid);
}

Result<CheckedChannel> OpenChecked(const Endpoint& endpoint, std::chrono::seconds) {
  return CheckedChannel{
      grpc::CreateCustomChannel(endpoint.target, grpc::InsecureChannelCredentials(), endpoint.args),
      false};
}

}  // namespace halvorn::pmctl
