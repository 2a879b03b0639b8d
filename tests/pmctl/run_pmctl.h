/*
 * Input and both outputs of the child are plain files in a temporary directory, so a child that
 * writes a lot cannot block on a full pipe while the parent merely polls for its end. RunPmctl
 * puts PMCTL_BIN before the arguments and hands over to RunCommand, which builds the environment,
 * spawns the child, waits within the limit and only then reads the output files. The caller gets
 * everything back in one PmctlRun.
 */
#pragma once

// Runs a program (the client binary PMCTL_BIN, or `wine` with the Windows one) to its end with
// given arguments, extra environment and standard input, and captures both outputs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace halvorn::testing {

// The status is also -1 when the program could not be started; err then says "posix_spawn failed".
// A child ended by a signal gives 128 plus its number, so SIGSEGV, 11, shows as 139.
struct PmctlRun {
  int status = -1;  // -1: still running after the time limit (then killed)
  std::string out, err;
  std::chrono::milliseconds took{0};
};

// `argv[0]` is looked up on PATH. Any proxy the environment names is one that nothing listens
// on: the client must not use it.
inline PmctlRun RunCommand(const std::vector<std::string>& argv_strs,
                           const std::map<std::string, std::string>& extra_env,
                           const std::string& input, std::chrono::seconds limit) {
  TempDir dir;
  WriteFile(dir / "in", input);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    // Splitting at the first equals sign keeps later ones in the value: "A=b=c" becomes A with
    // "b=c".
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // These would exempt hosts from the proxies set below, and a client that wrongly used a proxy
  // would go unnoticed.
  for (const char* name : {"no_proxy", "NO_PROXY", "no_grpc_proxy"}) env.erase(name);
  for (const char* name : {"http_proxy", "https_proxy", "grpc_proxy"}) {
    env[name] = "http://127.0.0.1:9";
  }
  // Applied last, so a test's own values win over both the inherited ones and the proxies.
  for (const auto& [k, v] : extra_env) env[k] = v;
  std::vector<std::string> env_strs;
  for (const auto& [k, v] : env) env_strs.push_back(k + "=" + v);
  // The pointers refer into env_strs, so they are taken only once it is complete; growing it
  // afterwards could move the strings. The same holds for args and argv.
  std::vector<char*> envp;
  for (auto& s : env_strs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv_strs;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::string in = dir / "in", out = dir / "out", err = dir / "err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const auto started = std::chrono::steady_clock::now();
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  PmctlRun run;
  if (rc != 0) {
    run.err = "posix_spawn failed";
    return run;
  }
  // waitpid must not block, or the limit could not be enforced; polling every 10 ms makes took
  // slightly longer than the real run.
  for (;;) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // The second waitpid reaps the killed child, so no zombie stays behind. Status keeps its -1,
    // and what the child wrote before is still read below.
    if (std::chrono::steady_clock::now() - started > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

#ifdef PMCTL_BIN
inline PmctlRun RunPmctl(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extra_env = {},
                         const std::string& input = "",
                         std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::vector<std::string> argv = {PMCTL_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, extra_env, input, limit);
}
#endif

}  // namespace halvorn::testing
