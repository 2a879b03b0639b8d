#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/strings.h"
#include "platform/posix/syserror_posix.h"
#include "platform/posix/unique_fd_posix.h"
#include "platform/process/process.h"
#include "platform/process/running_tools.h"

extern char** environ;

namespace halvorn::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often a running child's context is polled; bounds how late a cancellation is noticed.
constexpr int kPollMillis = 10;
// How long the output is still drained after the child ended; stops a descendant that escaped
// the process group from holding the call.
constexpr auto kDrainLimit = std::chrono::milliseconds(100);
// Where a stand-in tool may write its full exit code.
constexpr int kExitCodeFd = 3;

using Fd = UniqueFd;

struct Pipe {
  Fd read, write;
};

MaybeError OpenPipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  return std::nullopt;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Only absolute PATH entries count: an empty or relative entry would search the current folder.
Result<std::string> FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!program.empty() && !dirs.empty()) {
    const size_t colon = dirs.find(':');
    const auto dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += program;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return StartError(program, "executable file not found in PATH", ENOENT);
}

std::vector<std::string> ChildEnvironment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    const auto name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : spec.env) replaced = replaced || k == name;
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& [k, v] : spec.env) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strs) {
  std::vector<char*> out;
  out.reserve(strs.size() + 1);
  for (auto& s : strs) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads what is available now; false once the writers are gone (or on a hard error).
bool ReadAvailable(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Through syscall(): glibc's <sys/pidfd.h> lacks C linkage for C++. -1 on kernels without it,
// and the loop then falls back to polling.
int PidFd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool ChildEnded(pid_t pid, bool block) {
  siginfo_t info{};
  const int opts = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, opts) != 0) {
    if (errno != EINTR) return true;  // nothing left to wait for
  }
  return info.si_pid == pid;
}

// The full code a stand-in reported on its exit-code channel, if it agrees with `status`.
uint32_t FullExitCode(int code_fd, int status) {
  const auto low = static_cast<uint32_t>(status);
  if (low == 0) return 0;
  std::string text;
  ReadAvailable(code_fd, text);
  const auto trimmed = TrimSpace(text);
  uint32_t full = 0;
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), full);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size()) return low;
  return (full & 0xFF) == low ? full : low;
}

class SpawnSetup {
 public:
  SpawnSetup(int out_fd, int code_fd) {
    posix_spawn_file_actions_init(&fa_);
    posix_spawn_file_actions_addopen(&fa_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa_, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa_, out_fd, 2);
    posix_spawn_file_actions_adddup2(&fa_, code_fd, kExitCodeFd);
    // Listener sockets and other handles of the service stay out of the tools.
    posix_spawn_file_actions_addclosefrom_np(&fa_, kExitCodeFd + 1);

    posix_spawnattr_init(&attr_);
    // Own process group, so that termination reaches everything the child starts.
    posix_spawnattr_setpgroup(&attr_, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    // Ignored dispositions survive exec; the server ignores SIGPIPE, a tool must not.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &fa_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
};

}  // namespace

ProcessResult SpawnAndWait(const Context& ctx, const ProcessSpec& spec) {
  ProcessResult res;
  auto path = FindProgram(spec.program);
  if (!path.ok()) {
    res.start_error = path.error();
    return res;
  }

  Pipe out, code;
  if (auto err = OpenPipe(out)) {
    res.start_error = StartError(spec.program, *err);
    return res;
  }
  if (auto err = OpenPipe(code)) {
    res.start_error = StartError(spec.program, *err);
    return res;
  }

  std::vector<std::string> argv_strs{spec.program};
  argv_strs.insert(argv_strs.end(), spec.args.begin(), spec.args.end());
  auto env_strs = ChildEnvironment(spec);
  const auto argv = CStrings(argv_strs);
  const auto envp = CStrings(env_strs);

  const RunningTool running;  // before the spawn: a stop's EndRunningTools must not miss it
  pid_t pid = -1;
  {
    const SpawnSetup setup(out.write.get(), code.write.get());
    const int rc = ::posix_spawn(&pid, path.value().c_str(), setup.actions(), setup.attr(),
                                 argv.data(), envp.data());
    if (rc != 0) {
      res.start_error = StartError(spec.program, SysError("", rc).Text(), rc);
      return res;
    }
  }
  res.started = true;
  // Only the child may hold the write ends, or the output would never reach end of file.
  out.write.Close();
  code.write.Close();

  // The pidfd wakes us the moment the child ends, whoever holds its output.
  Fd pidfd(PidFd(pid));
  bool out_open = true;
  bool terminated = false;
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out.read.get(), POLLIN, 0};
    if (pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    ::poll(fds, n, kPollMillis);
    if (out_open) out_open = ReadAvailable(out.read.get(), res.output);
    if (ChildEnded(pid, false)) break;
    if (ctx.Done() || running.Ended()) {
      ::kill(-pid, SIGKILL);
      terminated = true;
      ChildEnded(pid, true);
      break;
    }
  }

  // The child is a zombie until reaped, so its process-group id cannot have been reused yet.
  ::kill(-pid, SIGKILL);
  const auto drain_until = Clock::now() + kDrainLimit;
  while (out_open && Clock::now() < drain_until) {
    pollfd fd{out.read.get(), POLLIN, 0};
    if (::poll(&fd, 1, kPollMillis) > 0) out_open = ReadAvailable(out.read.get(), res.output);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (terminated) {
    res.exit_code = 1;
  } else if (WIFEXITED(status)) {
    res.exit_code = FullExitCode(code.read.get(), WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    res.exit_code = 128 + static_cast<uint32_t>(WTERMSIG(status));  // as shells report it
  }
  return res;
}

}  // namespace halvorn::platform
