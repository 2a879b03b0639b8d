/*
 * Builds fake command-line tools as shell scripts and reads back what they recorded. A Behaviour
 * collects what one run should do; Write turns a list of them into a script, and each run of it
 * claims a numbered folder for its arguments, environment and pid, which Calls later parses. Tests
 * can thus check how a program was started without the real one. Scoped environment changes and a
 * /proc scan for surviving process groups complete the set.
 */
#include "support/fake_tools.h"

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;

// A single-quoted shell word.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Inside single quotes the shell has no escape, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t j = s.find('\0', i);
    // Each item must end in a NUL; an unfinished tail is dropped, while empty arguments between
    // two NULs are kept.
    if (j == std::string::npos) break;
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

pid_t ReadPid(const std::string& path) {
  std::ifstream f(path);
  long pid = -1;
  return f >> pid ? static_cast<pid_t>(pid) : -1;
}

}  // namespace

FakeTools::Behaviour& FakeTools::Behaviour::Out(std::string text) {
  writes_.push_back({1, std::move(text)});
  return *this;
}
FakeTools::Behaviour& FakeTools::Behaviour::Err(std::string text) {
  writes_.push_back({2, std::move(text)});
  return *this;
}
FakeTools::Behaviour& FakeTools::Behaviour::Exit(uint32_t code) {
  exit_code_ = code;
  return *this;
}
FakeTools::Behaviour& FakeTools::Behaviour::Sleep(std::chrono::milliseconds d) {
  sleep_ = d;
  return *this;
}
FakeTools::Behaviour& FakeTools::Behaviour::Run(std::string shell) {
  run_ = std::move(shell);
  return *this;
}
FakeTools::Behaviour& FakeTools::Behaviour::LeaveGrandchild(std::chrono::seconds d) {
  grandchild_ = d;
  return *this;
}

std::optional<std::string> FakeTools::Call::Env(const std::string& name) const {
  const auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

FakeTools::FakeTools() : bin_dir_(dir_ / "bin") {
  fs::create_directories(bin_dir_);
}

FakeTools::~FakeTools() = default;

void FakeTools::Add(const std::string& name, std::vector<Behaviour> behaviours) {
  Write(bin_dir_ + "/" + name, name, behaviours);
}

void FakeTools::AddAt(const std::string& path, std::vector<Behaviour> behaviours) {
  Write(path, fs::path(path).filename().string(), behaviours);
}

void FakeTools::Write(const std::string& script_path, const std::string& record_name,
                      const std::vector<Behaviour>& behaviours) {
  const std::string calls = dir_ / ("calls/" + record_name);
  const std::string state = dir_ / ("state/" + record_name);
  // Replacing a tool forgets its calls, so numbering starts at 1 again.
  fs::remove_all(calls);
  fs::remove_all(state);
  fs::create_directories(calls);
  fs::create_directories(state);

  std::ostringstream sh;
  // mkdir either creates the folder or fails, so runs at the same time get different numbers. The
  // pid file is written last and moved into place, which makes its presence the sign that argv and
  // env are complete.
  sh << "#!/bin/sh\n"
     << "calls=" << ShellQuote(calls) << "\n"
     << "n=1\n"
     << "while ! mkdir \"$calls/$n\" 2>/dev/null; do\n"
     << "  n=$((n + 1)); [ $n -gt 100000 ] && exit 125\n"
     << "done\n"
     << "rec=\"$calls/$n\"\n"
     << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$rec/argv\"\n"
     << "env -0 > \"$rec/env\"\n"
     << "echo $$ > \"$rec/pid.tmp\" && mv \"$rec/pid.tmp\" \"$rec/pid\"\n";

  const size_t count = behaviours.empty() ? 1 : behaviours.size();
  // Run n uses behaviour n, and later runs repeat the last: with two behaviours, run 3 gets b=2.
  sh << "b=$n; [ \"$b\" -gt " << count << " ] && b=" << count << "\n"
     << "case $b in\n";
  for (size_t i = 0; i < count; ++i) {
    const Behaviour b = behaviours.empty() ? Behaviour() : behaviours[i];
    sh << (i + 1) << ")\n";
    if (!b.run_.empty()) {
      const std::string script = state + "/" + std::to_string(i + 1) + ".run";
      WriteFile(script, b.run_);
      // Sourced, not executed, so the fragment sees the tool's arguments, and an exit in it ends
      // the tool.
      sh << "  . " << ShellQuote(script) << "\n";
    }
    for (size_t w = 0; w < b.writes_.size(); ++w) {
      // The text goes through a file and cat, so no byte of it needs shell quoting.
      const std::string chunk = state + "/" + std::to_string(i + 1) + "." + std::to_string(w);
      WriteFile(chunk, b.writes_[w].text);
      sh << "  cat " << ShellQuote(chunk) << (b.writes_[w].fd == 2 ? " >&2" : "") << "\n";
    }
    if (b.grandchild_.count() > 0) {
      sh << "  sleep " << b.grandchild_.count() << " &\n"
         << "  echo $! > \"$rec/grandchild\"\n";
    }
    if (b.sleep_.count() > 0) {
      // Milliseconds as a decimal fraction with all three digits: 50 becomes 0.050 and 1234
      // becomes 1.234.
      sh << "  sleep " << b.sleep_.count() / 1000 << "." << (b.sleep_.count() % 1000) / 100
         << (b.sleep_.count() % 100) / 10 << b.sleep_.count() % 10 << "\n";
    }
    // An exit status carries only 8 bits. A larger code is also printed in full to descriptor 3:
    // 3010 is written there while the script exits with 194. If descriptor 3 is not open, the
    // error message is discarded.
    if (b.exit_code_ > 255) sh << "  { printf '%s' " << b.exit_code_ << " >&3; } 2>/dev/null\n";
    sh << "  exit " << (b.exit_code_ & 0xFF) << "\n"
       << "  ;;\n";
  }
  sh << "esac\n";
  WriteFile(script_path, sh.str(), 0755);
}

std::string FakeTools::SearchPath() const {
  const char* path = std::getenv("PATH");
  return bin_dir_ + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

std::vector<FakeTools::Call> FakeTools::Calls(const std::string& name) const {
  std::vector<Call> out;
  const std::string calls = dir_ / ("calls/" + name);
  for (size_t n = 1;; ++n) {
    const std::string rec = calls + "/" + std::to_string(n);
    // Stops at the first number without a pid file, so a run still being recorded also hides those
    // after it.
    if (!fs::exists(rec + "/pid")) break;
    Call c;
    c.args = SplitNul(ReadFile(rec + "/argv"));
    for (const auto& kv : SplitNul(ReadFile(rec + "/env"))) {
      // Split at the first equals sign only: A=b=c gives A the value b=c.
      const auto eq = kv.find('=');
      if (eq != std::string::npos) c.env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    c.pid = ReadPid(rec + "/pid");
    c.grandchild = ReadPid(rec + "/grandchild");
    out.push_back(std::move(c));
  }
  return out;
}

bool FakeTools::WaitForCall(const std::string& name, size_t n,
                            std::chrono::milliseconds timeout) const {
  // n counts from 1, like the record folders.
  const std::string pid = dir_ / ("calls/" + name + "/" + std::to_string(n) + "/pid");
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

namespace {
void SetOrUnset(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before the change, as the pointer from getenv may not survive setenv. If the variable
  // was unset, old_ stays empty and the destructor unsets it again.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  SetOrUnset(name_, value);
}

ScopedEnv::~ScopedEnv() {
  SetOrUnset(name_, old_);
}

FakeTools::ScopedPath::ScopedPath(const FakeTools& fakes) : path_("PATH", fakes.SearchPath()) {}

FakeTools::Behaviour RootStorePowerShell() {
  // Acts only when the arguments name the root store. C:\tmp\a.pem is read from drive_c/tmp/a.pem
  // below the prefix and appended to trust/roots.pem; a failed copy exits with 1.
  return FakeTools::Behaviour().Run(
      "case \"$*\" in *'Cert:\\LocalMachine\\Root'*)\n"
      "  f=\"$HALVORN_PM_ARG_CERT_FILE\"\n"
      "  drive=$(printf '%s' \"$f\" | cut -c1 | tr 'A-Z' 'a-z')\n"
      "  rest=$(printf '%s' \"$f\" | cut -c3- | tr '\\\\' '/')\n"
      "  mkdir -p \"$HALVORN_PREFIX/trust\"\n"
      "  cat \"$HALVORN_PREFIX/drive_$drive$rest\" >> \"$HALVORN_PREFIX/trust/roots.pem\" || exit "
      "1\n"
      "  ;;\n"
      "esac\n");
}

// Zombies do not count: whoever inherits an orphan may take its time reaping it.
bool ProcessGroupGone(pid_t pgid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool gone = true;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
    // read only after the last one.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      gone = false;
      break;
    }
  }
  ::closedir(proc);
  return gone;
}

bool WaitProcessGroupGone(pid_t pgid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The group is checked before the clock, so even a zero timeout gets one look.
  while (!ProcessGroupGone(pgid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace halvorn::testing
