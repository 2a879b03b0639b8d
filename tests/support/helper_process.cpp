/*
 * Runs the halvorn-pm binary as a child process for a test and lets the test await, signal and
 * call it. The constructor merges the environment, sends output to files under the machine prefix,
 * spawns the child and by default waits for its listening line. Wait and WaitForLog both poll and
 * either may reap the child; the one that does stores the result in status_, which tells the other
 * methods that the pid is spent.
 */
#include "support/helper_process.h"

#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace halvorn::testing {

HelperProcess::HelperProcess(Options opts) {
  if (opts.prefix.empty()) {
    own_dir_ = std::make_unique<TempDir>();
    prefix_ = own_dir_->path();
  } else {
    prefix_ = opts.prefix;
  }
  out_path_ = prefix_ + "/.stdout";
  err_path_ = prefix_ + "/.stderr";
  tcp_addr_ = "127.0.0.1:" + std::to_string(FreePort());

  // Later assignments win: inherited variables first, then the prefix and address chosen here,
  // then the test's own, which can therefore replace either.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["HALVORN_PREFIX"] = prefix_;
  env["HALVORN_TCP_ADDR"] = tcp_addr_;
  // systemd sets this for services it starts; a test run inside one must not pass it on. A test
  // can still set it through opts.env, merged afterwards.
  env.erase("INVOCATION_ID");
  for (const auto& [k, v] : opts.env) env[k] = v;
  // Keeps TcpStub dialling the address the child was given.
  if (auto it = opts.env.find("HALVORN_TCP_ADDR"); it != opts.env.end()) tcp_addr_ = it->second;

  std::vector<std::string> env_strs;
  for (const auto& [k, v] : env) env_strs.push_back(k + "=" + v);
  // The pointers refer into env_strs, so that vector must be complete before the first is taken
  // and must outlive the spawn.
  std::vector<char*> envp;
  for (auto& s : env_strs) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strs = {HALVORN_BIN};
  argv_strs.insert(argv_strs.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strs) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC matters when a prefix is reused: a listening line left by an earlier process would
  // satisfy WaitForLog.
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (opts.wait_listening) WaitForLog("halvorn-pm listening");
}

HelperProcess::~HelperProcess() {
  // A reaped pid may already belong to another process, so only an unreaped child is killed. This
  // runs before own_dir_ removes the folder.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int HelperProcess::Wait(std::chrono::seconds timeout) {
  if (status_ >= 0) return status_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Exit code 3 gives 3, death by SIGKILL (9) gives 137; neither is negative, so -1 can mean
      // timeout.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void HelperProcess::Signal(int sig) {
  ::kill(pid_, sig);
}

bool HelperProcess::WaitForLog(const std::string& needle, std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Stderr().find(needle) != std::string::npos) return true;
    if (status_ >= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The child may have written the line after the read above and then ended, so the log is
      // read once more.
      return Stderr().find(needle) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string HelperProcess::Stderr() const {
  return ReadFile(err_path_);
}
std::string HelperProcess::Stdout() const {
  return ReadFile(out_path_);
}

std::unique_ptr<halvorn::pm::windows::v1::WindowsPrivilegedHelperService::Stub>
HelperProcess::TcpStub() const {
  return halvorn::pm::windows::v1::WindowsPrivilegedHelperService::NewStub(
      grpc::CreateChannel(tcp_addr_, grpc::InsecureChannelCredentials()));
}

std::unique_ptr<halvorn::pm::windows::v1::WindowsPrivilegedHelperService::Stub>
HelperProcess::PipeStub() const {
  return halvorn::pm::windows::v1::WindowsPrivilegedHelperService::NewStub(
      grpc::CreateChannel("unix:" + pipe_socket(), grpc::InsecureChannelCredentials()));
}

}  // namespace halvorn::testing
