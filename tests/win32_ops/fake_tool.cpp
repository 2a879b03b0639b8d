// A recording stand-in for the Windows tools the helper runs, copied under each tool's name
// (netsh.exe, msiexec.exe, …). Every call records, before anything else, its command line raw
// (GetCommandLineW) and as CommandLineToArgvW splits it, plus the environment variables named in
// HALVORN_FAKE_ENV (semicolon-separated); then it behaves as told. All settings are environment
// variables, so tests can give each run its own:
//   HALVORN_FAKE_DIR        folder of the calls log (calls.log, appended) and of per-tool
//                           behaviour files <tool>.out (printed) and <tool>.exit (exit code)
//   HALVORN_FAKE_ECHO=1     print the record on standard output instead of logging it
//   HALVORN_FAKE_STDIN=1    print "stdin=<bytes read>" after reading standard input to its end
//   HALVORN_FAKE_BLOCK=1    print "block duplicates=<n>": names in its environment block that
//                           equal an earlier one without regard to case
//   HALVORN_FAKE_WRITE      text written in the OEM code page, in turns: '|' switches from
//                           standard output to error
//   HALVORN_FAKE_CHILD=MS   start a copy of itself that sleeps MS milliseconds with standard
//                           output inherited, and print "child=<pid>"
//   HALVORN_FAKE_READY      with HALVORN_FAKE_CHILD: a file created, holding "child=<pid>", once
//                           that copy runs (a test cancels only then; startup under Wine may
//                           take seconds)
//   HALVORN_FAKE_SLEEP=MS   sleep before exiting
//   HALVORN_FAKE_EXIT=N     exit code (decimal)
//
// Record format, UTF-8, one item per line, values escaped (\\ \n \r \t \xHH, every byte outside
// printable ASCII as \xHH):
//   call <tool>  raw <command line>  arg <each split argument>  env <NAME>=<value> | env <NAME>!
//   end
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::string Oem(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_OEMCP, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_OEMCP, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::wstring Env(const wchar_t* name, bool* set = nullptr) {
  wchar_t buf[32768];
  ::SetLastError(0);
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
  const bool present = n > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  if (set != nullptr) *set = present;
  return std::wstring(buf, n < 32768 ? n : 0);
}

std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {  // ASCII only: the same text in every code page
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::wstring ToolName() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, n);
  name = name.substr(name.find_last_of(L"\\/") + 1);
  const size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos) name.resize(dot);
  for (auto& c : name) c = static_cast<wchar_t>(::towlower(c));
  return name;
}

std::string Record(const std::wstring& tool) {
  const wchar_t* raw = ::GetCommandLineW();
  // Appended piece by piece: GCC 12 at -O3 warns wrongly about "literal" + std::string.
  std::string rec = "call ";
  rec += Narrow(tool);
  rec += "\nraw ";
  rec += Escape(Narrow(raw));
  rec += "\n";
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(raw, &argc);
  for (int i = 1; argv != nullptr && i < argc; ++i) {
    rec += "arg ";
    rec += Escape(Narrow(argv[i]));
    rec += "\n";
  }
  if (argv != nullptr) ::LocalFree(argv);
  std::wstring names = Env(L"HALVORN_FAKE_ENV");
  while (!names.empty()) {
    const size_t semi = names.find(L';');
    const std::wstring name = names.substr(0, semi);
    names = semi == std::wstring::npos ? L"" : names.substr(semi + 1);
    if (name.empty()) continue;
    bool set = false;
    const std::wstring value = Env(name.c_str(), &set);
    rec += "env ";
    rec += Narrow(name);
    rec += set ? "=" : "!";
    if (set) rec += Escape(Narrow(value));
    rec += "\n";
  }
  return rec + "end\n";
}

void WriteTo(DWORD which, const std::string& s) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

// Appends in one write with FILE_APPEND_DATA, so records of parallel calls never interleave.
void AppendLog(const std::wstring& dir, const std::string& rec) {
  const std::wstring path = dir + L"\\calls.log";
  for (int attempt = 0; attempt < 200; ++attempt) {
    HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD n = 0;
      ::WriteFile(h, rec.data(), static_cast<DWORD>(rec.size()), &n, nullptr);
      ::CloseHandle(h);
      return;
    }
    ::Sleep(10);  // another call holds the log
  }
}

std::string ReadFileText(const std::wstring& path, bool* found) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  *found = h != INVALID_HANDLE_VALUE;
  if (!*found) return {};
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  ::CloseHandle(h);
  return out;
}

// Written under another name and renamed, so that a reader never sees half of it.
void WriteReadyFile(const std::wstring& path, const std::string& text) {
  const std::wstring tmp = path + L".tmp";
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  ::CloseHandle(h);
  ::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

void StartChild(const std::wstring& sleep_ms) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring ready = Env(L"HALVORN_FAKE_READY");
  ::SetEnvironmentVariableW(L"HALVORN_FAKE_READY", nullptr);
  ::SetEnvironmentVariableW(L"HALVORN_FAKE_CHILD", nullptr);
  ::SetEnvironmentVariableW(L"HALVORN_FAKE_WRITE", nullptr);
  ::SetEnvironmentVariableW(L"HALVORN_FAKE_ECHO", nullptr);
  ::SetEnvironmentVariableW(L"HALVORN_FAKE_DIR", nullptr);
  ::SetEnvironmentVariableW(L"HALVORN_FAKE_EXIT", nullptr);
  ::SetEnvironmentVariableW(L"HALVORN_FAKE_SLEEP", sleep_ms.c_str());
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" child";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    WriteTo(STD_OUTPUT_HANDLE, "child=" + std::to_string(pi.dwProcessId) + "\n");
    if (!ready.empty()) WriteReadyFile(ready, "child=" + std::to_string(pi.dwProcessId) + "\n");
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  } else {
    WriteTo(STD_OUTPUT_HANDLE, "child failed " + std::to_string(::GetLastError()) + "\n");
  }
}

std::wstring EntryName(const wchar_t* entry) {
  const std::wstring e(entry);
  return e.substr(0, e.find(L'=', 1));
}

std::string BlockReport() {
  std::vector<std::wstring> names;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1)
    names.push_back(EntryName(p));
  ::FreeEnvironmentStringsW(block);
  int duplicates = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = i + 1; j < names.size(); ++j) {
      if (::CompareStringOrdinal(names[i].c_str(), -1, names[j].c_str(), -1, TRUE) == CSTR_EQUAL) {
        ++duplicates;
      }
    }
  }
  return "block duplicates=" + std::to_string(duplicates) + "\n";
}

}  // namespace

int main() {
  const std::wstring tool = ToolName();
  const std::string rec = Record(tool);
  bool echo = false;
  Env(L"HALVORN_FAKE_ECHO", &echo);
  const std::wstring dir = Env(L"HALVORN_FAKE_DIR");
  if (echo) WriteTo(STD_OUTPUT_HANDLE, rec);
  if (!dir.empty() && !echo) AppendLog(dir, rec);

  UINT exit_code = 0;
  if (!dir.empty()) {
    bool found = false;
    const std::string out = ReadFileText(dir + L"\\" + tool + L".out", &found);
    if (found) WriteTo(STD_OUTPUT_HANDLE, out);
    const std::string code = ReadFileText(dir + L"\\" + tool + L".exit", &found);
    if (found) exit_code = static_cast<UINT>(std::strtoul(code.c_str(), nullptr, 10));
  }

  bool want_stdin = false;
  Env(L"HALVORN_FAKE_STDIN", &want_stdin);
  if (want_stdin) {
    size_t total = 0;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
      total += n;
    }
    WriteTo(STD_OUTPUT_HANDLE, "stdin=" + std::to_string(total) + "\n");
  }

  bool want_block = false;
  Env(L"HALVORN_FAKE_BLOCK", &want_block);
  if (want_block) WriteTo(STD_OUTPUT_HANDLE, BlockReport());

  // Written in the OEM code page, as the system's console tools write.
  const std::string write = Oem(Env(L"HALVORN_FAKE_WRITE"));
  DWORD stream = STD_OUTPUT_HANDLE;
  size_t start = 0;
  for (size_t i = 0; i <= write.size(); ++i) {
    if (i < write.size() && write[i] != '|') continue;
    WriteTo(stream, write.substr(start, i - start));
    stream = stream == STD_OUTPUT_HANDLE ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE;
    start = i + 1;
  }

  // Read before the child is started: starting it changes these variables.
  const std::wstring sleep = Env(L"HALVORN_FAKE_SLEEP");
  const std::wstring code = Env(L"HALVORN_FAKE_EXIT");
  const std::wstring child = Env(L"HALVORN_FAKE_CHILD");
  if (!child.empty()) StartChild(child);
  if (!sleep.empty()) ::Sleep(static_cast<DWORD>(std::wcstoul(sleep.c_str(), nullptr, 10)));
  if (!code.empty()) exit_code = static_cast<UINT>(std::wcstoul(code.c_str(), nullptr, 10));
  return static_cast<int>(exit_code);
}
