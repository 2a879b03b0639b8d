/*
 * Gives the Windows tests their surroundings and ways to look at results: paths beside the running
 * program, a temporary folder, a temporary environment variable, whole-file reads and writes,
 * record parsing and a wait on a process. The folder and the variable are tied to object lifetime,
 * so the constructor makes the change and the destructor undoes it. Record text is cut into lines
 * first and unescaped afterwards, so an escaped newline stays inside its value.
 */
#include "ops_util.h"

#include <random>

#include "platform/win32/win_error_win32.h"

namespace halvorn::wintest {

using platform::win32::Narrow;

std::wstring ProgramDir() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L"\\/"));
}

std::wstring FakeTool() {
  return ProgramDir() + L"\\fake_tool.exe";
}

ScratchDir::ScratchDir() {
  wchar_t tmp[MAX_PATH];
  const DWORD n = ::GetTempPathW(MAX_PATH, tmp);
  std::random_device rd;
  path_ = std::wstring(tmp, n) + L"halvorn-ops-" + std::to_wstring(rd());
  ::CreateDirectoryW(path_.c_str(), nullptr);
}

ScratchDir::~ScratchDir() {
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileW((path_ + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = fd.cFileName;
      // In a do-while, continue goes to the condition, so FindNextFileW still advances past these
      // two entries.
      if (name == L"." || name == L"..") continue;
      // A test may leave a file read-only, and DeleteFileW refuses those, so the attributes are
      // reset first.
      const std::wstring p = path_ + L"\\" + name;
      ::SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ::RemoveDirectoryW(p.c_str());
      } else {
        ::DeleteFileW(p.c_str());
      }
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
  }
  ::RemoveDirectoryW(path_.c_str());
}

std::string ScratchDir::utf8() const {
  return Narrow(path_);
}

ScopedEnv::ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
  wchar_t buf[32768];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
  // The length is 0 when the variable does not exist; the destructor then removes it instead of
  // restoring a value.
  had_ = n > 0;
  if (had_) old_.assign(buf, n);
  ::SetEnvironmentVariableW(name, value);
}

ScopedEnv::~ScopedEnv() {
  ::SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr);
}

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const BOOL ok = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  ::CloseHandle(h);
  return ok && n == bytes.size();
}

std::string ReadBytes(const std::wstring& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  ::CloseHandle(h);
  // A file that cannot be opened and an empty one both give an empty string.
  return out;
}

namespace {

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'x' && i + 2 < s.size()) {
      // For \x41 the two digits after the x give 65, the letter A; the index then skips both
      // digits.
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> RecordValues(const std::string& record, const std::string& key) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < record.size()) {
    size_t nl = record.find('\n', start);
    if (nl == std::string::npos) nl = record.size();
    const std::string line = record.substr(start, nl - start);
    // The space is part of the match, so key "arg" does not pick up a line starting "args ".
    if (line.rfind(key + " ", 0) == 0) out.push_back(Unescape(line.substr(key.size() + 1)));
    start = nl + 1;
  }
  return out;
}

bool ProcessEnds(DWORD pid, DWORD ms) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A pid that cannot be opened counts as ended, without waiting.
  if (h == nullptr) return true;
  const bool ended = ::WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

}  // namespace halvorn::wintest
