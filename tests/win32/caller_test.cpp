// Callers learned at accept: a pipe client's and a TCP client's process and user, and the
// relay's record that CallerOf answers from.
#include <winsock2.h>
//
#include <windows.h>
//
#include <gtest/gtest.h>
#include <lmcons.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/net/caller.h"
#include "platform/net/caller_win32.h"
#include "platform/net/relay_win32.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace {

namespace platform = halvorn::platform;
namespace win32 = halvorn::platform::win32;
using halvorn::Caller;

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

TEST(Caller, OfAPipeClientIsItsProcessAndUser) {
  const std::wstring name =
      L"\\\\.\\pipe\\halvorn-test-caller-" + std::to_wstring(::GetCurrentProcessId());
  win32::UniqueHandle server(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(server.valid());
  win32::UniqueHandle client(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client.valid());
  const auto caller = win32::PipeClientCaller(server.get());
  ASSERT_TRUE(caller.has_value());
  EXPECT_EQ(caller->pid, static_cast<uint32_t>(::GetCurrentProcessId()));
  EXPECT_TRUE(EndsWithAccount(caller->user, OwnAccount())) << caller->user;
}

TEST(Caller, OfAProcessThatIsGoneIsUnknown) {
  EXPECT_FALSE(win32::ProcessCaller(0).has_value());
  // Far above any process id the system hands out.
  EXPECT_FALSE(win32::ProcessCaller(0xFFFFFFFC).has_value());
}

TEST(Caller, TcpOwnerIsTheClientProcess) {
  ASSERT_FALSE(win32::EnsureWinsock());
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  ASSERT_TRUE(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  ASSERT_TRUE(::listen(listener, 1) == 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_TRUE(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  const SOCKET accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_TRUE(accepted != INVALID_SOCKET);
  const auto owner = win32::TcpPeerOwner(accepted);
  ::closesocket(accepted);
  ::closesocket(client);
  ::closesocket(listener);
  // The listener serves an unnamed owner only where the table names none at all (Wine), and then
  // as a caller of no account.
  EXPECT_EQ(owner.has_value(), win32::TcpTableNamesOwners());
  if (!owner) GTEST_SKIP() << "this system's TCP table names no socket owners";
  EXPECT_EQ(owner->pid, ::GetCurrentProcessId());
  EXPECT_TRUE(win32::ProcessCaller(owner->pid, owner->created).has_value());
}

// A socket's owner id may have been recycled: a process created after the socket is not its
// creator, whoever it runs as.
TEST(Caller, ProcessNewerThanTheSocketIsNotItsCaller) {
  const DWORD self = ::GetCurrentProcessId();
  const auto caller = win32::ProcessCaller(self);
  ASSERT_TRUE(caller.has_value());
  EXPECT_FALSE(win32::ProcessCaller(self, LONGLONG{1}).has_value());  // a socket of 1601
  EXPECT_TRUE(win32::ProcessCaller(self, LONGLONG{0x7fffffffffffffff}).has_value());
}

// The caller is carried as its SID, compared exactly, with the process kept from the accept.
TEST(Caller, AccountIsTheUserSidAndTheProcessIsKept) {
  const auto caller = win32::ProcessCaller(::GetCurrentProcessId());
  ASSERT_TRUE(caller.has_value());
  auto own = win32::OwnUserSid();
  ASSERT_FALSE(own.empty());
  std::string account = caller->account;
  ASSERT_EQ(account.size(), own.size());
  EXPECT_TRUE(::EqualSid(account.data(), own.data()));
  EXPECT_NE(caller->process.get(), nullptr);
  const Caller unknown = win32::UnknownCaller();
  EXPECT_TRUE(unknown.account.empty());
  EXPECT_FALSE(unknown.privileged);
  EXPECT_EQ(unknown.pid, 0u);
}

TEST(Caller, OfARelayPortLivesAsLongAsItsRecord) {
  const std::string peer = "ipv4:127.0.0.1:40001";
  {
    Caller alice;
    alice.user = "HOST\\alice";
    alice.pid = 4242;
    alice.privileged = true;
    const win32::RelayPortRecord record(40001, alice);
    const auto caller = platform::CallerOf(peer);
    ASSERT_TRUE(caller.has_value());
    EXPECT_EQ(caller->Text(), std::string("HOST\\alice pid=4242"));
    EXPECT_TRUE(caller->privileged);
    EXPECT_FALSE(platform::CallerOf("ipv4:127.0.0.2:40001").has_value());
    EXPECT_FALSE(platform::CallerOf("ipv6:[::1]:40001").has_value());
    EXPECT_FALSE(platform::CallerOf(peer + "0").has_value());
  }
  EXPECT_FALSE(platform::CallerOf(peer).has_value());
  {
    // A relayed connection of an unknown caller is the relay's own but names no one.
    const win32::RelayPortRecord unknown(40001, std::nullopt);
    EXPECT_FALSE(platform::CallerOf(peer).has_value());
  }
}

}  // namespace
