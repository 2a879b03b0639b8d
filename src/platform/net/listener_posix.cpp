#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/files/paths.h"
#include "platform/net/caller_posix.h"
#include "platform/net/host_port.h"
#include "platform/net/listener.h"
#include "platform/net/quiet_connections_posix.h"
#include "platform/posix/syserror_posix.h"
#include "platform/posix/unique_fd_posix.h"

namespace halvorn::platform {

struct ConnectionHost::Impl {
  std::mutex mu;  // keeps Adopt and Detach from crossing the graceful stop
  std::function<void(int)> adopt;

  // Takes the connection `fd`, whose calls carry `caller`; closes it when nobody adopts it.
  void Adopt(UniqueFd fd, posix::PeerCaller caller) {
    std::lock_guard<std::mutex> lock(mu);
    if (!adopt) return;
    posix::RememberCaller(fd.get(), std::move(caller));
    adopt(fd.release());
  }
};

ConnectionHost::ConnectionHost() : impl_(std::make_unique<Impl>()) {}
ConnectionHost::~ConnectionHost() = default;

std::string ConnectionHost::LoopbackListenAddr() {
  return {};
}

void ConnectionHost::Attach(ServerEntry entry) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->adopt = std::move(entry.adopt_socket);
}

void ConnectionHost::Detach() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->adopt = nullptr;
}

// Adopted sockets belong to the server, which closes them when it stops.
void ConnectionHost::CloseAll() {}

namespace {

// Back-off of the accept loop while the process is out of descriptors or memory.
constexpr int kFirstBackoffMs = 10;
constexpr int kMaxBackoffMs = 1000;

// Accept loop shared by both listeners; Close() wakes it through a pipe.
class FdListener : public Listener {
 public:
  FdListener(UniqueFd fd, std::string addr) : fd_(std::move(fd)), addr_(std::move(addr)) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
  }
  ~FdListener() override { Close(); }

  const std::string& Addr() const override { return addr_; }

  MaybeError Serve(ConnectionHost& host) override {
    // Close() may reset fd_ on another thread meanwhile: keep the number taken under its lock.
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(close_mu_);
      fd = fd_.get();
    }
    const posix::QuietConnections::Ready adopt = [&host](UniqueFd conn, posix::PeerCaller caller) {
      host.impl().Adopt(std::move(conn), std::move(caller));
    };
    // Whatever still waits when the listener closes is closed with it.
    struct ClearOnReturn {
      posix::QuietConnections& q;
      ~ClearOnReturn() { q.Clear(); }
    } clear_quiet{quiet_};
    int backoff_ms = kFirstBackoffMs;
    while (!closed_.load()) {
      pollfd fds[3] = {{fd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}, {quiet_.fd(), POLLIN, 0}};
      if (::poll(fds, 3, quiet_.MsToNextLimit()) < 0) {
        if (errno == EINTR) continue;
        return SysError("poll", errno);
      }
      if (closed_.load()) break;
      quiet_.Settle(adopt);
      if ((fds[0].revents & POLLIN) == 0) {
        if (fds[0].revents != 0) return Error("accept: listener failed");
        continue;
      }
      // gRPC drives adopted sockets from its own poller: they must not block.
      UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.get() < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory: the pending connection stays pending, so an immediate
          // retry fails the same way at full CPU. Wait for connections to end, longer each time,
          // but wake for Close.
          pollfd wake{wake_read_.get(), POLLIN, 0};
          ::poll(&wake, 1, backoff_ms);
          backoff_ms = std::min(backoff_ms * 2, kMaxBackoffMs);
          continue;
        }
        if (closed_.load()) break;
        return SysError("accept", errno);
      }
      backoff_ms = kFirstBackoffMs;
      // A connection whose caller cannot be told is closed before it can send a byte.
      auto caller = Admit(conn.get());
      if (!caller) continue;
      quiet_.Add(std::move(conn), std::move(*caller), adopt);
    }
    return std::nullopt;
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(close_mu_);
    if (closed_.exchange(true)) return;
    if (wake_write_.get() >= 0) (void)!::write(wake_write_.get(), "x", 1);
    ::shutdown(fd_.get(), SHUT_RDWR);
    fd_.Close();
    OnClosed();
  }

 protected:
  // The caller of an accepted connection, or nothing to close it.
  virtual std::optional<posix::PeerCaller> Admit(int conn) = 0;
  virtual void OnClosed() {}

 private:
  UniqueFd fd_;
  std::string addr_;
  UniqueFd wake_read_, wake_write_;
  std::atomic<bool> closed_{false};
  std::mutex close_mu_;
  posix::QuietConnections quiet_;  // used by Serve only
};

class TcpListener final : public FdListener {
 public:
  using FdListener::FdListener;

 protected:
  std::optional<posix::PeerCaller> Admit(int conn) override {
    const int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return posix::TcpPeerCaller(conn);
  }
};

// Unix socket stand-in of the named pipe. The socket file is 0600 and, like the pipe's access
// list that admits only Local System and administrators, a peer that is neither root nor our own
// account is dropped before it can send a byte.
class UnixListener final : public FdListener {
 public:
  UnixListener(UniqueFd fd, std::string addr, std::string path, ino_t inode)
      : FdListener(std::move(fd), std::move(addr)), path_(std::move(path)), inode_(inode) {}

 protected:
  std::optional<posix::PeerCaller> Admit(int conn) override {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    if (cred.uid != 0 && cred.uid != ::geteuid()) return std::nullopt;
    return posix::UnixPeerCaller(conn);
  }
  void OnClosed() override {
    // Remove the socket file only if it is still ours, not a successor's.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  ino_t inode_;
};

MaybeError MakeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      const std::string part = dir.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
        return SysError("mkdir " + part, errno);
    }
  }
  return std::nullopt;
}

// ", held by USER pid=N", naming who holds an address the helper could not take; empty when the
// system does not tell.
std::string HeldBy(const std::optional<Caller>& holder) {
  if (!holder) return "";
  return ", held by " + (holder->pid != 0 ? holder->Text() : holder->user);
}

// Something answers on the socket file: a live instance holds it, or another user who took the
// name while the service was stopped. `holder` is who listens there, as far as the system tells.
bool SocketAnswers(const sockaddr_un& addr, std::optional<Caller>* holder) {
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return errno == EAGAIN;
  }
  // The listener's credentials, fixed when it began to listen.
  if (auto pc = posix::UnixPeerCaller(fd.get())) *holder = pc->caller;
  return true;
}

// Who listens on the TCP address `addr` (or on every address at its port), from the kernel's
// table of listening sockets.
std::optional<Caller> TcpListenerHolder(const sockaddr_in& addr) {
  inet_diag_req_v2 req{};
  req.idiag_states = 1u << TCP_LISTEN;
  const auto d = posix::SockDiag(req, true, [&](const inet_diag_msg& m) {
    uint32_t src = 0;
    std::memcpy(&src, m.id.idiag_src, sizeof src);
    return m.id.idiag_sport == addr.sin_port &&
           (src == addr.sin_addr.s_addr || src == htonl(INADDR_ANY));
  });
  if (!d) return std::nullopt;
  return posix::SocketHolder(d->idiag_uid, d->idiag_inode);
}

}  // namespace

Result<std::unique_ptr<Listener>> ListenPipe(const std::string& pipe_path) {
  const std::string path = NativePath(pipe_path);
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MakeDirs(path.substr(0, slash))) return *err;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return SysError("bind", ENAMETOOLONG);
  path.copy(addr.sun_path, path.size());

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return SysError("bind", EADDRINUSE);
    std::optional<Caller> holder;
    if (SocketAnswers(addr, &holder)) {
      return Error(SysError("bind", EADDRINUSE).Text() + HeldBy(holder), EADDRINUSE);
    }
    ::unlink(path.c_str());  // left behind by a process that is gone
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return SysError("socket", errno);
  // Bind with a restrictive umask so the file is never reachable by others, not even briefly.
  const mode_t old_mask = ::umask(0177);
  const int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (rc != 0) return SysError("bind", bind_errno);
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    const int e = errno;
    fd.Close();
    ::unlink(path.c_str());
    return SysError("listen", e);
  }
  ::lstat(path.c_str(), &st);
  return std::unique_ptr<Listener>(
      std::make_unique<UnixListener>(std::move(fd), pipe_path, path, st.st_ino));
}

Result<std::unique_ptr<Listener>> ListenTcp(const std::string& addr_text,
                                            const std::function<bool()>&) {
  auto hp = SplitHostPort(addr_text);
  if (!hp.ok()) return hp.error();
  const auto& [host, port] = hp.value();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return Error("invalid IPv4 address");
  addr.sin_port = htons(port);

  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return SysError("socket", errno);
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    const int err = errno;
    if (err != EADDRINUSE) return SysError("bind", err);
    return Error(SysError("bind", err).Text() + HeldBy(TcpListenerHolder(addr)), err);
  }
  std::string bound = addr_text;
  if (port == 0) {  // report the port the system chose
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    bound = host + ":" + std::to_string(ntohs(addr.sin_port));
  }
  return std::unique_ptr<Listener>(std::make_unique<TcpListener>(std::move(fd), bound));
}

}  // namespace halvorn::platform
