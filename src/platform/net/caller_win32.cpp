// Caller identity on Windows, learned once per connection at accept, and the relay's own loopback
// connections, by local port, with the caller each one relays: the only connections served.
#include "platform/net/caller_win32.h"

#include <iphlpapi.h>
#include <sddl.h>
#include <ws2tcpip.h>

#include <charconv>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/caller.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform::win32 {
namespace {

std::optional<std::string> AccountName(PSID sid) {
  DWORD name_len = 0;
  DWORD domain_len = 0;
  SID_NAME_USE use;
  ::LookupAccountSidW(nullptr, sid, nullptr, &name_len, nullptr, &domain_len, &use);
  if (name_len == 0) return std::nullopt;
  std::wstring name(name_len, L'\0');
  std::wstring domain(domain_len, L'\0');
  if (!::LookupAccountSidW(nullptr, sid, name.data(), &name_len, domain.data(), &domain_len,
                           &use)) {
    return std::nullopt;
  }
  name.resize(name_len);
  domain.resize(domain_len);
  return domain.empty() ? Narrow(name) : Narrow(domain) + "\\" + Narrow(name);
}

std::string SidString(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "unknown";
  std::string out = Narrow(text);
  ::LocalFree(text);
  return out;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return ::IsWellKnownSid(sid, type) != FALSE;
}

// Membership is checked on an identification copy: CheckTokenMembership needs an impersonation
// token, and a group present only for denial (a filtered administrator) counts as no membership.
bool IsAdministrator(HANDLE token) {
  HANDLE dup = nullptr;
  if (!::DuplicateToken(token, SecurityIdentification, &dup)) return false;
  const UniqueHandle imp(dup);
  BYTE sid_buf[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid_buf;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid_buf, &sid_size)) {
    return false;
  }
  BOOL member = FALSE;
  return ::CheckTokenMembership(imp.get(), sid_buf, &member) && member;
}

}  // namespace

std::optional<Caller> ProcessCaller(DWORD pid, std::optional<LONGLONG> socket_created) {
  if (pid == 0) return std::nullopt;
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  if (socket_created && *socket_created != 0) {
    // The socket's creator may have ended and its id gone to a newer process: that one is not
    // the caller, whoever it runs as.
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
    const LONGLONG process_created = static_cast<LONGLONG>(
        (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
    if (process_created > *socket_created) return std::nullopt;
  }
  HANDLE t = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, &t)) return std::nullopt;
  const UniqueHandle token(t);
  auto sid_bytes = TokenUserSid(token.get());
  if (sid_bytes.empty()) return std::nullopt;
  const PSID sid = sid_bytes.data();
  Caller c;
  c.user = AccountName(sid).value_or(SidString(sid));
  c.pid = static_cast<uint32_t>(pid);
  c.privileged = IsWellKnown(sid, WinLocalSystemSid) || IsAdministrator(token.get());
  c.account.assign(sid_bytes.begin(), sid_bytes.end());
  c.process = std::shared_ptr<void>(process.release(), [](void* h) { ::CloseHandle(h); });
  return c;
}

std::optional<Caller> PipeClientCaller(HANDLE pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &pid)) return std::nullopt;
  return ProcessCaller(pid);
}

std::vector<BYTE> TcpTable(TCP_TABLE_CLASS what) {
  std::vector<BYTE> buf;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the size query and the read: ask again a few times.
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buf.resize(size);
    rc = ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, AF_INET, what, 0);
  }
  if (rc != NO_ERROR) buf.clear();
  return buf;
}

std::optional<TcpOwner> TcpPeerOwner(SOCKET conn) {
  sockaddr_in peer{};
  sockaddr_in self{};
  int peer_len = sizeof peer;
  int self_len = sizeof self;
  if (::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ::getsockname(conn, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
      peer.sin_family != AF_INET) {
    return std::nullopt;
  }
  const std::vector<BYTE> buf = TcpTable(TCP_TABLE_OWNER_MODULE_CONNECTIONS);
  if (buf.empty()) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_MODULE*>(buf.data());
  // The client's row: its local end is our peer, its remote end is us. Ports are in network
  // order in the low 16 bits.
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_MODULE& row = table->table[i];
    if (row.dwLocalAddr == peer.sin_addr.s_addr &&
        static_cast<u_short>(row.dwLocalPort) == peer.sin_port &&
        row.dwRemoteAddr == self.sin_addr.s_addr &&
        static_cast<u_short>(row.dwRemotePort) == self.sin_port) {
      if (row.dwOwningPid == 0) return std::nullopt;
      return TcpOwner{row.dwOwningPid, row.liCreateTimestamp.QuadPart};
    }
  }
  return std::nullopt;
}

bool TcpTableNamesOwners() {
  static const bool names =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
  return names;
}

Caller UnknownCaller() {
  Caller c;
  c.user = "unknown";
  return c;
}

std::vector<BYTE> TokenUserSid(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid;
  const BYTE* start = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(start, start + ::GetLengthSid(sid));
}

std::vector<BYTE> OwnUserSid() {
  HANDLE t = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &t)) return {};
  const UniqueHandle token(t);
  return TokenUserSid(token.get());
}

}  // namespace halvorn::platform::win32

namespace halvorn::platform {
namespace {

using Records = std::multimap<uint16_t, std::optional<Caller>>;

std::mutex g_mu;
Records& Ports() {
  static Records ports;
  return ports;
}

// The port of a peer text the relay could have made; 0 for any other.
uint16_t RelayPort(const std::string& grpc_peer) {
  // The relay connects from 127.0.0.1 only; any other form of peer is a stranger.
  constexpr std::string_view kPrefix = "ipv4:127.0.0.1:";
  const std::string_view peer(grpc_peer);
  if (peer.substr(0, kPrefix.size()) != kPrefix) return 0;
  const std::string_view digits = peer.substr(kPrefix.size());
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return port;
}

}  // namespace

namespace win32 {

struct RelayPortRecord::Entry {
  Records::iterator it;
};

RelayPortRecord::RelayPortRecord(uint16_t local_port, std::optional<Caller> caller)
    : entry_(std::make_unique<Entry>()) {
  std::lock_guard<std::mutex> lock(g_mu);
  entry_->it = Ports().emplace(local_port, std::move(caller));
}

RelayPortRecord::~RelayPortRecord() {
  std::lock_guard<std::mutex> lock(g_mu);
  Ports().erase(entry_->it);
}

}  // namespace win32

void ForgetClosedConnections() {}

std::optional<Caller> CallerOf(const std::string& peer) {
  const uint16_t port = RelayPort(peer);
  if (port == 0) return std::nullopt;
  std::lock_guard<std::mutex> lock(g_mu);
  const auto it = Ports().find(port);
  return it == Ports().end() ? std::nullopt : it->second;
}

Caller OwnCaller() {
  auto own = win32::ProcessCaller(::GetCurrentProcessId());
  return own ? *own : win32::UnknownCaller();
}

}  // namespace halvorn::platform
