// Caller identity on POSIX, learned once per connection at accept.
#include "platform/posix/peer_caller_posix.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/caller.h"
#include "platform/posix/unique_dir_posix.h"
#include "platform/posix/unique_fd_posix.h"

namespace halvorn::platform {
namespace posix {
namespace {

std::mutex g_mu;
// Keyed by descriptor: a number is reused only after gRPC closed the connection that had it, and
// every adoption records its caller before the server sees the connection.
std::unordered_map<int, PeerCaller> g_callers;

// The user's name and groups as the user database has them. `gid` is the primary group the
// socket gave, if it gave one; otherwise the database's, or the uid's number for a uid it does not
// know.
PeerCaller MakeCaller(uid_t uid, std::optional<gid_t> gid, uint32_t pid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0) found = nullptr;
  PeerCaller pc;
  pc.uid = uid;
  pc.gid = gid ? *gid : found != nullptr ? found->pw_gid : static_cast<gid_t>(uid);
  pc.groups = {pc.gid};
  std::string name;
  if (found != nullptr) {
    name = found->pw_name;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (::getgrouplist(found->pw_name, pc.gid, groups.data(), &n) < 0 && n > 0) {
      groups.resize(static_cast<size_t>(n));
      ::getgrouplist(found->pw_name, pc.gid, groups.data(), &n);
    }
    if (n > 0) pc.groups.assign(groups.begin(), groups.begin() + n);
  }
  pc.caller = Caller{name + "(" + std::to_string(uid) + ")", pid, uid == 0};
  return pc;
}

struct DiagAnswer {
  uid_t uid;
  uint32_t inode;
};

// Asks the kernel who owns the TCP socket whose local end is `peer` and remote end `local`: the
// client's side of our accepted connection.
std::optional<DiagAnswer> OwnerOfPeerSocket(const sockaddr_in& peer, const sockaddr_in& local) {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = peer.sin_port;
  msg.req.id.idiag_dport = local.sin_port;
  std::memcpy(msg.req.id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr);
  std::memcpy(msg.req.id.idiag_dst, &local.sin_addr, sizeof local.sin_addr);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  for (int len = static_cast<int>(n); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (d->id.idiag_sport == peer.sin_port && d->id.idiag_dport == local.sin_port) {
      return DiagAnswer{d->idiag_uid, d->idiag_inode};
    }
  }
  return std::nullopt;
}

// The process holding the socket `inode`; 0 when none can be seen (it may have passed the
// socket on and ended, or live in another pid namespace).
uint32_t ProcessOfSocket(uint32_t inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  const UniqueDir proc(::opendir("/proc"));
  if (!proc) return 0;
  uint32_t found = 0;
  while (found == 0) {
    const dirent* e = ::readdir(proc.get());
    if (e == nullptr) break;
    uint32_t pid = 0;
    const char* end = e->d_name + std::strlen(e->d_name);
    if (std::from_chars(e->d_name, end, pid).ptr != end || pid == 0) continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    const UniqueDir fds(::opendir(fd_dir.c_str()));
    if (!fds) continue;
    while (const dirent* f = ::readdir(fds.get())) {
      char target[64];
      const std::string link = fd_dir + "/" + f->d_name;
      const ssize_t len = ::readlink(link.c_str(), target, sizeof target);
      if (len > 0 && std::string_view(target, static_cast<size_t>(len)) == want) {
        found = pid;
        break;
      }
    }
  }
  return found;
}

}  // namespace

std::optional<PeerCaller> UnixPeerCaller(int conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return MakeCaller(cred.uid, cred.gid, static_cast<uint32_t>(cred.pid));
}

std::optional<PeerCaller> TcpPeerCaller(int conn) {
  sockaddr_in peer{}, local{};
  socklen_t plen = sizeof peer, llen = sizeof local;
  if (::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
      ::getsockname(conn, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      peer.sin_family != AF_INET) {
    return std::nullopt;
  }
  const auto owner = OwnerOfPeerSocket(peer, local);
  if (!owner) return std::nullopt;
  PeerCaller pc = MakeCaller(owner->uid, std::nullopt, 0);
  pc.unresolved_inode = owner->inode;
  return pc;
}

void RememberCaller(int conn, PeerCaller caller) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_callers[conn] = std::move(caller);
}

std::optional<PeerCaller> PeerCallerOf(const std::string& peer) {
  constexpr std::string_view kFd = "fd:";
  if (peer.compare(0, kFd.size(), kFd) != 0) return std::nullopt;
  int fd = -1;
  const char* end = peer.data() + peer.size();
  if (std::from_chars(peer.data() + kFd.size(), end, fd).ptr != end) return std::nullopt;
  PeerCaller pc;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    const auto it = g_callers.find(fd);
    if (it == g_callers.end()) return std::nullopt;
    pc = it->second;
  }
  if (pc.unresolved_inode == 0) return pc;
  // Outside the lock: the walk takes milliseconds and other connections' calls need the map.
  const uint32_t inode = std::exchange(pc.unresolved_inode, 0);
  pc.caller.pid = ProcessOfSocket(inode);
  std::lock_guard<std::mutex> lock(g_mu);
  const auto it = g_callers.find(fd);
  if (it != g_callers.end() && it->second.unresolved_inode == inode) it->second = pc;
  return pc;
}

Caller SocketHolder(uid_t uid, uint32_t inode) {
  return MakeCaller(uid, std::nullopt, ProcessOfSocket(inode)).caller;
}

}  // namespace posix

std::optional<Caller> CallerOf(const std::string& peer) {
  auto pc = posix::PeerCallerOf(peer);
  if (!pc) return std::nullopt;
  return pc->caller;
}

}  // namespace halvorn::platform
