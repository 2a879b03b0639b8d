#pragma once

// What the seam contract tests (tests/platform/*_contract_test.cpp) need of the system they run
// on. A contract test is one source run against both backends; only what differs by design lives
// here, once per platform: support/contract_fixture_posix.cpp (the stand-ins, in a machine prefix
// of the test's own) and win32_ops/contract_fixture_win32.cpp (the real system, Wine's in the
// tests). Setup failures are reported as test failures where they happen.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace halvorn::testing::contract {

// The system code of a missing file or registry key (POSIX ENOENT, Windows ERROR_FILE_NOT_FOUND).
long NotFoundCode();

// What a fake tool does when run, in this order: its writes, a grandchild left running for a
// minute with the output inherited, a sleep, then its exit.
struct ToolScript {
  struct Write {
    bool to_stderr = false;
    std::string text;  // ASCII without '|' (the Windows fake takes its writes '|'-separated)
  };
  std::vector<Write> writes;
  bool grandchild = false;  // Windows: the fake also prints "child=<pid>"
  std::chrono::milliseconds sleep{0};
  uint32_t exit_code = 0;
};

// A recording fake tool named by an absolute path (POSIX: a generated shell script; Windows:
// fake_tool.exe, told what to do through the environment of the spec).
class FakeTool {
 public:
  FakeTool();
  ~FakeTool();
  FakeTool(const FakeTool&) = delete;
  FakeTool& operator=(const FakeTool&) = delete;

  // A spec running the tool with `args` as `script` says; forgets the calls made so far.
  platform::ProcessSpec Spec(const ToolScript& script, std::vector<std::string> args = {});
  // A program by an absolute path in the tool's folder where there is none.
  std::string MissingProgram() const;
  // The arguments of each call since the last Spec, as the tool received them.
  std::vector<std::vector<std::string>> Calls() const;
  // Waits until the tool of the last Spec has started its grandchild; false on timeout.
  bool WaitForGrandchild(std::chrono::milliseconds timeout) const;
  // Whether the grandchild of the run `r` and everything else it started has ended within
  // `timeout`.
  bool DescendantsEnded(const platform::ProcessResult& r, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A fresh folder, named by a Windows drive path the backends take (POSIX: in a fresh machine
// prefix made HALVORN_PREFIX meanwhile; Windows: under %TEMP%), removed at the end. Setting up
// and looking are done natively, by paths relative to it with '\' between components.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const;
  std::string operator/(const std::string& rel) const { return path() + "\\" + rel; }

  void WriteFile(const std::string& rel, const std::string& bytes) const;
  void MakeFolder(const std::string& rel) const;
  // No one may write to the file (POSIX: mode 0444; Windows: the read-only attribute).
  void MakeReadOnly(const std::string& rel) const;
  bool IsReadOnly(const std::string& rel) const;
  // The file's bytes; nullopt when there is no file at `rel`.
  std::optional<std::string> ReadFile(const std::string& rel) const;
  bool Exists(const std::string& rel) const;
  // The names directly inside the folder `rel` ("" for this folder), sorted.
  std::vector<std::string> List(const std::string& rel = "") const;

  // A link at `rel` to the folder `target` (relative too): POSIX a symbolic link, Windows a
  // junction. False where the file system can make none (Wine 8).
  bool MakeFolderLink(const std::string& rel, const std::string& target) const;
  // A folder at `rel` owned by an account the helper does not trust: POSIX uid 65534, Windows
  // BUILTIN\Users. False where that cannot be made (POSIX without root; Wine keeps no owners).
  bool MakeForeignFolder(const std::string& rel) const;
  // That account as TrustedFolder names it ("uid 65534", "S-1-5-32-545").
  std::string ForeignOwner() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A registry key of the test's own below HKEY_LOCAL_MACHINE, removed at the end (POSIX: in a
// fresh machine prefix made HALVORN_PREFIX meanwhile).
class ScratchRegistryKey {
 public:
  ScratchRegistryKey();
  ~ScratchRegistryKey();
  ScratchRegistryKey(const ScratchRegistryKey&) = delete;
  ScratchRegistryKey& operator=(const ScratchRegistryKey&) = delete;

  // Below HKEY_LOCAL_MACHINE: "SOFTWARE\halvorn-contract-…".
  const std::string& path() const;

  void SetMultiString(const std::string& name, const std::vector<std::string>& strings) const;
  void SetString(const std::string& name, const std::string& value) const;  // REG_SZ
  void SetDword(const std::string& name, uint32_t value) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvorn::testing::contract
