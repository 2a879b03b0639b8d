#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console.h"

namespace halvorn::pmctl {
namespace {

Error ReadError() {
  return Error(std::string("read standard input: ") + std::strerror(errno), errno);
}

// Turns a terminal's echo off while alive.
class NoEcho {
 public:
  NoEcho() {
    if (::isatty(0) == 1 && ::tcgetattr(0, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      active_ = ::tcsetattr(0, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~NoEcho() {
    if (!active_) return;
    ::tcsetattr(0, TCSAFLUSH, &saved_);
    (void)!::write(2, "\n", 1);  // the line break the user typed was not shown
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

Result<std::string> ReadStdin() {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadError();
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadSecretLine() {
  const NoEcho quiet;
  std::string line;
  // One byte at a time: nothing after the line is taken from standard input.
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadError();
    if (n == 0 && line.empty()) return Error("standard input ended before a line");
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace halvorn::pmctl
