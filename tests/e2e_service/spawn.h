/*
 * Runs a program for a test and collects its exit status and output. The constructor prepares the
 * environment and output files, then forks and execs; Wait polls for the end and remembers the
 * status. While status_ is -1 the child has not been reaped, and the destructor still has to end
 * it.
 */
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace halvorn::e2e {

// A child process with its own environment (the test's, minus the service manager's variables,
// plus `env`) and standard output and error captured in `out_dir`.
class Child {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string out_dir;
    uid_t uid = 0;  // non-zero: run as that user (and group)
  };

  explicit Child(const Options& o) : out_(o.out_dir + "/stdout"), err_(o.out_dir + "/stderr") {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* k : {"INVOCATION_ID", "NOTIFY_SOCKET", "HALVORN_UNIT_DIR"}) env.erase(k);
    // Applied last, so the caller's value wins over an inherited one and can restore a name erased
    // above.
    for (const auto& [k, v] : o.env) env[k] = v;
    std::vector<std::string> env_strs;
    for (const auto& [k, v] : env) env_strs.push_back(k + "=" + v);
    // The pointers refer into env_strs and args, which must stay unchanged until execve. Building
    // them before the fork spares the child any allocation.
    std::vector<char*> envp, argv;
    for (auto& s : env_strs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = o.argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const uid_t uid = o.uid;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::setpgid(0, 0);
      // Groups go first and the user last: after setuid the process may no longer change its
      // groups. Status 126 marks a failure here, 127 a failed execve.
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
        ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in);
    ::close(out);
    ::close(err);
  }

  ~Child() {
    // The negative pid signals the whole group the child made with setpgid, so its own children
    // end too.
    if (status_ < 0 && pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The exit status (128+signal when killed), or -1 while still running after `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (status_ < 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  std::string Stdout() const { return testing::ReadFile(out_); }
  std::string Stderr() const { return testing::ReadFile(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace halvorn::e2e
