/*
 * Binds a Unix datagram socket and hands out what is sent to it, one message at a time, together
 * with the process ID the kernel attaches. A test creates the receiver first, puts address() into
 * NOTIFY_SOCKET, and then calls Receive once per expected notification. Datagrams queue in the
 * socket until they are read, so they can also be collected after the sender has finished.
 */
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace halvorn::winsvc::fakes {

// The service manager's end of $NOTIFY_SOCKET: a datagram socket that reports each notification
// with the sender's process ID, as systemd sees it.
class NotifyReceiver {
 public:
  struct Message {
    std::string text;
    pid_t pid;
  };

  // An abstract name ("@…") when `dir` is empty, else a socket file in `dir`.
  explicit NotifyReceiver(const std::string& dir = "") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    // Asks the kernel to attach the sender's credentials; it is set before bind, so no datagram
    // can arrive without them.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    socklen_t len = 0;
    if (dir.empty()) {
      address_ = "@halvorn-notify-" + std::to_string(std::random_device{}());
      std::memcpy(a.sun_path + 1, address_.data() + 1, address_.size() - 1);
      // Every byte within the length belongs to an abstract name, so it must be exact: "@abc" has
      // size 4, for the leading NUL that stands in for '@' and three letters.
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    } else {
      address_ = dir + "/notify";
      std::memcpy(a.sun_path, address_.data(), address_.size());
      len = sizeof a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) throw std::runtime_error("bind");
  }
  // Closing does not remove a socket file; that is left to the owner of `dir`.
  ~NotifyReceiver() { ::close(fd_); }
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;

  const std::string& address() const { return address_; }

  // The next notification, or nothing within `timeout`.
  std::optional<Message> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // 1500 ms becomes 1 s and 500000 µs. The timeout must be above zero, as a zero timeval means
    // waiting without limit.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &mh, 0);
    if (n < 0) return std::nullopt;
    // The pid stays 0 if no credentials came with the datagram.
    Message m{std::string(buf, static_cast<size_t>(n)), 0};
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        m.pid = cred.pid;
      }
    }
    return m;
  }

 private:
  int fd_ = -1;
  std::string address_;
};

}  // namespace halvorn::winsvc::fakes
