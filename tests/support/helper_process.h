#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "halvorn/pm/windows/v1/windows.grpc.pb.h"
#include "support/temp_dir.h"

namespace halvorn::testing {

// The real halvorn-pm binary started with a temporary machine prefix, its own TCP port and
// standard error captured to a file.
class HelperProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to (or replacing) the test's environment
    std::string prefix;                      // empty: a fresh temporary one
    bool wait_listening = true;
  };

  explicit HelperProcess(Options opts);
  HelperProcess() : HelperProcess(Options{}) {}
  ~HelperProcess();

  // Waits for the process to end; answers its exit status (128+signal when killed).
  int Wait(std::chrono::seconds timeout = std::chrono::seconds(30));
  void Signal(int sig);
  bool WaitForLog(const std::string& needle,
                  std::chrono::seconds timeout = std::chrono::seconds(20));
  std::string Stderr() const;
  std::string Stdout() const;

  pid_t pid() const { return pid_; }
  const std::string& prefix() const { return prefix_; }
  std::string pipe_socket() const { return prefix_ + "/pipe/halvorn-pm"; }
  std::string tcp_addr() const { return tcp_addr_; }

  std::unique_ptr<halvorn::pm::windows::v1::WindowsPrivilegedHelperService::Stub> TcpStub() const;
  std::unique_ptr<halvorn::pm::windows::v1::WindowsPrivilegedHelperService::Stub> PipeStub() const;

 private:
  std::unique_ptr<TempDir> own_dir_;
  std::string prefix_;
  std::string tcp_addr_;
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace halvorn::testing
