#pragma once

// Shared by the Windows-side operation tests: the fake tool beside the test program, a scratch
// folder and the records the fake prints.
#include <windows.h>

#include <string>
#include <vector>

namespace halvorn::wintest {

// The folder of the running test program, without a trailing backslash.
std::wstring ProgramDir();
// fake_tool.exe beside the test program.
std::wstring FakeTool();

// A fresh folder under %TEMP%, removed with its files at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::wstring& path() const { return path_; }
  std::string utf8() const;
  std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
};

// Sets (or, with nullptr, removes) a variable of this process while alive.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const wchar_t* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::wstring old_;
  bool had_ = false;
};

bool WriteBytes(const std::wstring& path, const std::string& bytes);
std::string ReadBytes(const std::wstring& path);

// The values of the lines "<key> <value>" of a fake's record, unescaped, in order.
std::vector<std::string> RecordValues(const std::string& record, const std::string& key);

// Whether the process `pid` has ended (or is gone) within `ms`.
bool ProcessEnds(DWORD pid, DWORD ms);

}  // namespace halvorn::wintest
