// Callers learned at accept: a pipe client's and a TCP client's process and user, and the
// relay's record that CallerOf answers from.
#include <winsock2.h>
//
#include <windows.h>
//
#include <lmcons.h>
#include <ws2tcpip.h>

#include <string>

#include "check.h"
#include "platform/caller.h"
#include "platform/connection_gate.h"
#include "platform/win32/caller_win32.h"
#include "platform/win32/relay_win32.h"
#include "platform/win32/win_error_win32.h"

namespace {

namespace platform = halvorn::platform;
namespace win32 = halvorn::platform::win32;

// The account part of our own user, as GetUserNameW gives it.
std::string OwnAccount() {
  wchar_t name[UNLEN + 1];
  DWORD len = UNLEN + 1;
  if (!::GetUserNameW(name, &len)) return "";
  return win32::Narrow(std::wstring(name, len - 1));
}

bool EndsWithAccount(const std::string& user, const std::string& account) {
  const auto slash = user.rfind('\\');
  return !account.empty() && user.substr(slash == std::string::npos ? 0 : slash + 1) == account;
}

bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST_CASE(caller_of_a_pipe_client_is_its_process_and_user) {
  const std::wstring name =
      L"\\\\.\\pipe\\halvorn-test-caller-" + std::to_wstring(::GetCurrentProcessId());
  win32::UniqueHandle server(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  REQUIRE(server.valid());
  win32::UniqueHandle client(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
  REQUIRE(client.valid());
  const auto caller = win32::PipeClientCaller(server.get());
  REQUIRE(caller.has_value());
  CHECK_EQ(caller->pid, static_cast<uint32_t>(::GetCurrentProcessId()));
  CHECK_MSG(EndsWithAccount(caller->user, OwnAccount()), caller->user);
}

TEST_CASE(caller_of_a_process_that_is_gone_is_unknown) {
  CHECK(!win32::ProcessCaller(0).has_value());
  // Far above any process id the system hands out.
  CHECK(!win32::ProcessCaller(0xFFFFFFFC).has_value());
}

TEST_CASE(caller_tcp_owner_is_the_client_process) {
  REQUIRE(!win32::EnsureWinsock());
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  REQUIRE(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  REQUIRE(::listen(listener, 1) == 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  REQUIRE(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  const SOCKET accepted = ::accept(listener, nullptr, nullptr);
  REQUIRE(accepted != INVALID_SOCKET);
  const DWORD owner = win32::TcpPeerOwner(accepted);
  ::closesocket(accepted);
  ::closesocket(client);
  ::closesocket(listener);
  // Wine's TCP table names no owner for any socket.
  if (owner == 0 && UnderWine()) SKIP("Wine's TCP table names no socket owners");
  CHECK_EQ(owner, ::GetCurrentProcessId());
}

TEST_CASE(caller_of_a_relay_port_lives_as_long_as_its_record) {
  const std::string peer = "ipv4:127.0.0.1:40001";
  {
    const win32::RelayPortRecord record(40001, halvorn::Caller{"HOST\\alice", 4242, true});
    const auto caller = platform::CallerOf(peer);
    REQUIRE(caller.has_value());
    CHECK_EQ(caller->Text(), std::string("HOST\\alice pid=4242"));
    CHECK(caller->privileged);
    CHECK(!platform::CallerOf("ipv4:127.0.0.2:40001").has_value());
    CHECK(!platform::CallerOf("ipv6:[::1]:40001").has_value());
    CHECK(!platform::CallerOf(peer + "0").has_value());
  }
  CHECK(!platform::CallerOf(peer).has_value());
  {
    // A relayed connection of an unknown caller is still the relay's own.
    const win32::RelayPortRecord unknown(40001, std::nullopt);
    CHECK(platform::FromOwnRelay(peer));
    CHECK(!platform::CallerOf(peer).has_value());
  }
}

}  // namespace
