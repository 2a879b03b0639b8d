// Caller identity on POSIX, learned once per connection at accept.
#include "platform/net/caller_posix.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/net/caller.h"
#include "platform/posix/unique_dir_posix.h"
#include "platform/posix/unique_fd_posix.h"

namespace halvorn::platform {
namespace posix {
namespace {

struct Record {
  PeerCaller caller;
  ino_t socket = 0;  // the connection's own socket, to tell it from a later user of the number
};

std::mutex g_mu;
// Keyed by descriptor: a number is reused only after gRPC closed the connection that had it, and
// every adoption records its caller before the server sees the connection.
std::unordered_map<int, Record> g_callers;

ino_t InodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// With no process to read them from, a caller gets no group at all: "nogroup", the kernel's
// overflow id, as primary group and no supplementary ones.
constexpr gid_t kNoGroup = 65534;

// The caller `uid` with the groups `ids` (absent: none known); the name only for the log.
PeerCaller MakeCaller(uid_t uid, const std::optional<ProcessGroups>& ids, uint32_t pid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0) found = nullptr;
  const std::string name = found != nullptr ? found->pw_name : "";
  PeerCaller pc;
  pc.caller.user = name + "(" + std::to_string(uid) + ")";
  pc.caller.pid = pid;
  pc.caller.privileged = uid == 0;
  pc.caller.account = std::to_string(uid);
  pc.caller.uid = uid;
  pc.caller.gid = ids ? ids->gid : kNoGroup;
  if (ids) pc.caller.groups.assign(ids->groups.begin(), ids->groups.end());
  return pc;
}

// The groups of process `pid`, read from /proc; absent when it is gone or not `uid`'s.
std::optional<ProcessGroups> GroupsOfProcess(uint32_t pid, uid_t uid) {
  if (pid == 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd.get(), chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<size_t>(n));
  }
  return GroupsFromStatus(text, uid);
}

struct DiagAnswer {
  uid_t uid;
  uint32_t inode;
};

}  // namespace

std::optional<inet_diag_msg> SockDiag(inet_diag_req_v2 req, bool dump,
                                      const std::function<bool(const inet_diag_msg&)>& match) {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  msg.req = req;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    for (int len = static_cast<int>(n); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (match(*d)) return *d;
    }
  }
}

namespace {

// Asks the kernel who owns the TCP socket whose local end is `peer` and remote end `local`: the
// client's side of our accepted connection.
std::optional<DiagAnswer> OwnerOfPeerSocket(const sockaddr_in& peer, const sockaddr_in& local) {
  inet_diag_req_v2 req{};
  req.idiag_states = ~0u;
  req.id.idiag_sport = peer.sin_port;
  req.id.idiag_dport = local.sin_port;
  std::memcpy(req.id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr);
  std::memcpy(req.id.idiag_dst, &local.sin_addr, sizeof local.sin_addr);
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const auto d = SockDiag(req, false, [&](const inet_diag_msg& m) {
    return m.id.idiag_sport == peer.sin_port && m.id.idiag_dport == local.sin_port;
  });
  if (!d) return std::nullopt;
  return DiagAnswer{d->idiag_uid, d->idiag_inode};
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
  // The groups the client had when it connected, as the kernel recorded them; a kernel that
  // keeps none (before 4.13) leaves the process's own.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      return MakeCaller(cred.uid, ProcessGroups{cred.gid, std::move(groups)},
                        static_cast<uint32_t>(cred.pid));
    }
    if (errno != ERANGE) break;
    groups.resize(glen / sizeof(gid_t) + 1);
  }
  const auto pid = static_cast<uint32_t>(cred.pid);
  return MakeCaller(cred.uid, GroupsOfProcess(pid, cred.uid), pid);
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
  // Inode 0: an orphaned socket, whose owner nobody knows (sock_diag says uid 0 for it).
  if (!owner || owner->inode == 0) return std::nullopt;
  PeerCaller pc = MakeCaller(owner->uid, std::nullopt, 0);
  pc.unresolved_inode = owner->inode;
  return pc;
}

void RememberCaller(int conn, PeerCaller caller) {
  const ino_t socket = InodeOf(conn);
  std::lock_guard<std::mutex> lock(g_mu);
  g_callers[conn] = Record{std::move(caller), socket};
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
    pc = it->second.caller;
  }
  if (pc.unresolved_inode == 0) return pc;
  // Outside the lock: the walk takes milliseconds and other connections' calls need the map.
  const uint32_t inode = std::exchange(pc.unresolved_inode, 0);
  const uint32_t pid = ProcessOfSocket(inode);
  pc = MakeCaller(pc.caller.uid, GroupsOfProcess(pid, pc.caller.uid), pid);
  std::lock_guard<std::mutex> lock(g_mu);
  const auto it = g_callers.find(fd);
  if (it != g_callers.end() && it->second.caller.unresolved_inode == inode) it->second.caller = pc;
  return pc;
}

std::optional<ProcessGroups> GroupsFromStatus(std::string_view status, uid_t uid) {
  // Each line "Name:\tv1\tv2 …"; Uid and Gid list real, effective, saved and file-system ids.
  const auto numbers = [&](std::string_view key) -> std::optional<std::vector<uint32_t>> {
    for (size_t at = 0; at < status.size();) {
      size_t end = status.find('\n', at);
      if (end == std::string_view::npos) end = status.size();
      std::string_view line = status.substr(at, end - at);
      at = end + 1;
      if (line.substr(0, key.size()) != key) continue;
      line.remove_prefix(key.size());
      std::vector<uint32_t> out;
      for (;;) {
        while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
        if (line.empty()) return out;
        uint32_t v = 0;
        const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
        if (ec != std::errc()) return std::nullopt;
        out.push_back(v);
        line.remove_prefix(static_cast<size_t>(p - line.data()));
      }
    }
    return std::nullopt;
  };
  const auto uids = numbers("Uid:");
  const auto gids = numbers("Gid:");
  const auto groups = numbers("Groups:");
  if (!uids || uids->size() != 4 || (*uids)[3] != uid || !gids || gids->size() != 4 || !groups) {
    return std::nullopt;
  }
  return ProcessGroups{(*gids)[3], std::vector<gid_t>(groups->begin(), groups->end())};
}

Caller SocketHolder(uid_t uid, uint32_t inode) {
  return MakeCaller(uid, std::nullopt, ProcessOfSocket(inode)).caller;
}

}  // namespace posix

void ForgetClosedConnections() {
  std::lock_guard<std::mutex> lock(posix::g_mu);
  std::erase_if(posix::g_callers,
                [](const auto& r) { return posix::InodeOf(r.first) != r.second.socket; });
}

std::optional<Caller> CallerOf(const std::string& peer) {
  auto pc = posix::PeerCallerOf(peer);
  if (!pc) return std::nullopt;
  return pc->caller;
}

Caller OwnCaller() {
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  if (!groups.empty() && ::getgroups(static_cast<int>(groups.size()), groups.data()) < 0) {
    groups.clear();
  }
  return posix::MakeCaller(::geteuid(), posix::ProcessGroups{::getegid(), std::move(groups)},
                           static_cast<uint32_t>(::getpid()))
      .caller;
}

}  // namespace halvorn::platform
