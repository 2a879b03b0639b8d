/*
 * Starts a program under Wine, sends its output to files in a temporary directory and follows it
 * by polling. The shared state is status_: negative until the child is reaped, then its final
 * result, which the waits, Signal and the destructor check before they use pid_. The output calls
 * read the files afresh, so they work during the run and after it.
 */
#include "wine_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace halvorn::testing {

std::string WinBuildDir() {
  const char* dir = std::getenv("HALVORN_WIN_BUILD");
  return dir != nullptr && *dir != '\0' ? dir : HALVORN_DEFAULT_WIN_BUILD;
}

WineProcess::WineProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extra_env) {
  out_path_ = dir_ / "stdout";
  err_path_ = dir_ / "stderr";

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["WINEDEBUG"] = "-all";
  env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
  env["WINEPREFIX"] = WinBuildDir() + "/wineprefix";
  // Applied last, so a caller's WINEDLLOVERRIDES or WINEDEBUG replaces the default above.
  for (const auto& [k, v] : extra_env) env[k] = v;
  std::vector<std::string> env_strs;
  for (const auto& [k, v] : env) env_strs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into env_strs, which must not grow from here on, since that could move
  // the strings.
  for (auto& s : env_strs) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strs = {"wine", program};
  argv_strs.insert(argv_strs.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strs) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawnp(&pid_, "wine", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // A failed start counts as ended with 127, the shell's "command not found", so Wait returns at
  // once.
  if (pid_ < 0) status_ = 127;
}

WineProcess::~WineProcess() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// A child can be reaped only once, so the first result is kept and later calls return true without
// another waitpid.
bool WineProcess::Reap(bool block) {
  if (status_ >= 0) return true;
  int st = 0;
  if (::waitpid(pid_, &st, block ? 0 : WNOHANG) != pid_) return false;
  // Death by a signal is reported as in a shell: SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

int WineProcess::Wait(std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!Reap(false)) {
    // Checked after Reap, so even a zero timeout looks once. On -1 the process keeps running and
    // can be waited for again.
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool WineProcess::WaitForText(const std::string& path, const std::string& needle,
                              std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ReadFile(path).find(needle) != std::string::npos) return true;
    // The process may have written the text after the read above and then ended, so the file is
    // read once more.
    if (Reap(false)) return ReadFile(path).find(needle) != std::string::npos;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool WineProcess::WaitForStderr(const std::string& needle, std::chrono::seconds timeout) {
  return WaitForText(err_path_, needle, timeout);
}

bool WineProcess::WaitForStdout(const std::string& needle, std::chrono::seconds timeout) {
  return WaitForText(out_path_, needle, timeout);
}

void WineProcess::Signal(int sig) {
  // Once reaped, the pid may belong to another process, and kill with -1 would signal every
  // process it can.
  if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

std::string WineProcess::Stderr() const {
  return ReadFile(err_path_);
}

std::string WineProcess::Stdout() const {
  return ReadFile(out_path_);
}

int RunWine(const std::string& program, const std::vector<std::string>& args, std::string* output) {
  WineProcess p(program, args);
  const int status = p.Wait(std::chrono::seconds(120));
  // After a timeout this is the output so far; the destructor of p then kills the process.
  if (output != nullptr) *output = p.Stdout() + p.Stderr();
  return status;
}

}  // namespace halvorn::testing
