#pragma once

#include <linux/inet_diag.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/caller.h"

namespace halvorn::platform::posix {

// A caller (with the ids file access is checked with) as the listeners record it.
struct PeerCaller {
  Caller caller;
  // TCP: the client socket's inode while the process holding it has not been looked for. The
  // look walks every process's descriptors, so it waits for the connection's first call: a flood
  // of idle connections then costs the accept loop no walk at all.
  uint32_t unresolved_inode = 0;
};

// Who is at the other end of an accepted Unix socket (SO_PEERCRED).
std::optional<PeerCaller> UnixPeerCaller(int conn);
// Who owns the peer of an accepted loopback TCP socket: sock_diag gives the owning uid and the
// socket's inode; the process holding that inode is looked for in /proc by PeerCallerOf, once,
// and its groups read there. Absent when the peer socket has no inode: an orphan (its client
// closed it before the accept), for which sock_diag answers uid 0 and knows no owner.
std::optional<PeerCaller> TcpPeerCaller(int conn);
// Remembers `caller` for the connection `conn` that gRPC is about to adopt; its calls carry the
// peer text "fd:<conn>". Call before the server sees the connection.
void RememberCaller(int conn, PeerCaller caller);
// The caller of a call, by the call's peer text, its process looked up if still unknown.
std::optional<PeerCaller> PeerCallerOf(const std::string& peer);
// One sock_diag request about IPv4 TCP sockets (`req` with its family and protocol filled in
// here; `dump` for every socket its states select): the first answered socket `match` takes.
std::optional<inet_diag_msg> SockDiag(inet_diag_req_v2 req, bool dump,
                                      const std::function<bool(const inet_diag_msg&)>& match);
// User `uid` and the process holding the socket `inode` (pid 0 when none can be seen), named as
// callers are: for telling who holds an address the helper could not take.
Caller SocketHolder(uid_t uid, uint32_t inode);

// The group ids of a process's /proc/<pid>/status text: the file-system gid of its "Gid:" line
// and the "Groups:" list; absent when the text is not a process of `uid` (file-system uid) or
// lacks either line.
struct ProcessGroups {
  gid_t gid = 0;
  std::vector<gid_t> groups;
};
std::optional<ProcessGroups> GroupsFromStatus(std::string_view status, uid_t uid);

}  // namespace halvorn::platform::posix
