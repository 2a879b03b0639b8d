// Child processes on Windows: system tools from the system folder only, one command line built by
// cmdline_win32, the child in a job object so that termination reaches everything it started, and
// its output read through an overlapped pipe so that a descendant holding the pipe cannot hold the
// call.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <string_view>

#include "common/strings.h"
#include "platform/names.h"
#include "platform/process/cmdline_win32.h"
#include "platform/process/env_block_win32.h"
#include "platform/process/process.h"
#include "platform/process/running_tools.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {
namespace {

using Clock = std::chrono::steady_clock;
using win32::Narrow;
using win32::UniqueHandle;
using win32::Widen;

// How often a running child's context is polled; bounds how late a cancellation is noticed.
constexpr DWORD kPollMillis = 10;
// How long the output is still drained after the child ended and its job was terminated.
constexpr auto kDrainLimit = std::chrono::milliseconds(100);
constexpr DWORD kReadSize = 16384;

using platform::StartError;

bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool HasSuffix(std::wstring_view s, std::wstring_view suffix) {
  return s.size() >= suffix.size() && EqualNoCase(s.substr(s.size() - suffix.size()), suffix);
}

// cmd.exe would parse the arguments of a batch file with its own rules, so request values could
// run commands: batch files are never started.
bool IsBatch(std::wstring_view path) {
  return HasSuffix(path, L".bat") || HasSuffix(path, L".cmd");
}

bool IsFile(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Result<std::wstring> SystemFolder() {
  wchar_t buf[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return win32::LastError("system folder");
  return std::wstring(buf, n);
}

// A bare name is one of the system's own tools and is taken from the system folder only: a
// folder in the machine PATH that a user can write to would otherwise run the user's program as
// SYSTEM. Only executables qualify, so no PATHEXT: ".exe" is added to a name without extension.
// A name with a directory part is used as it is.
Result<std::wstring> FindProgram(const std::string& program) {
  std::wstring name = Widen(program);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    if (IsBatch(name)) return StartError(program, "batch files are not run");
    return name;
  }
  if (name.empty()) return StartError(program, "empty program name");
  if (name.find(L'.') == std::wstring::npos) name += L".exe";
  if (!HasSuffix(name, L".exe")) return StartError(program, "only .exe programs are run");
  auto dir = SystemFolder();
  if (!dir.ok()) return StartError(program, dir.error());
  std::wstring folder = dir.value();
  // Windows PowerShell is not in the system folder itself but in its own folder below it.
  if (EqualNoCase(name, L"powershell.exe")) folder += L"\\WindowsPowerShell\\v1.0";
  const std::wstring path = folder + L"\\" + name;
  if (IsFile(path)) return path;
  return StartError(program, "executable file not found in " + Narrow(folder),
                    ERROR_FILE_NOT_FOUND);
}

// The read end of the output pipe, overlapped, and the child's write end. A named pipe, since an
// anonymous one cannot be read with overlapped I/O; the name is unpredictable and the pipe takes
// one client, so no other process can stand in for the child.
struct OutputPipe {
  UniqueHandle read;
  UniqueHandle write;
};

Result<OutputPipe> OpenOutputPipe() {
  static std::atomic<uint64_t> counter{0};
  const std::wstring name =
      Widen(RandomName("\\\\.\\pipe\\halvorn-pm-run-" + std::to_string(::GetCurrentProcessId()) +
                           "-" + std::to_string(++counter) + "-",
                       ""));
  OutputPipe p;
  p.read.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, kReadSize,
      0, nullptr));
  if (!p.read.valid()) return win32::LastError("create output pipe");
  p.write.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.write.valid()) return win32::LastError("open output pipe");
  return p;
}

// Reads the output with one overlapped read at a time.
class OutputReader {
 public:
  OutputReader(HANDLE pipe, std::string& out) : pipe_(pipe), out_(out) {
    event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  }
  ~OutputReader() {
    if (pending_) {
      ::CancelIoEx(pipe_, &ov_);
      DWORD n = 0;
      ::GetOverlappedResult(pipe_, &ov_, &n, TRUE);  // the buffer must outlive the read
    }
  }
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  bool open() const { return open_; }
  HANDLE event() const { return event_.get(); }

  // Takes what has arrived and starts the next read; false once the writers are gone.
  bool Pump() {
    while (open_) {
      if (!pending_) {
        ov_ = OVERLAPPED{};
        ov_.hEvent = event_.get();
        if (!::ReadFile(pipe_, buf_, kReadSize, nullptr, &ov_) &&
            ::GetLastError() != ERROR_IO_PENDING) {
          open_ = false;  // broken pipe: every writer has closed
          break;
        }
        pending_ = true;
      }
      DWORD n = 0;
      if (!::GetOverlappedResult(pipe_, &ov_, &n, FALSE)) {
        if (::GetLastError() == ERROR_IO_INCOMPLETE) break;
        pending_ = false;
        open_ = false;
        break;
      }
      pending_ = false;
      out_.append(buf_, n);
    }
    return open_;
  }

 private:
  HANDLE pipe_;
  std::string& out_;
  UniqueHandle event_;
  OVERLAPPED ov_{};
  char buf_[kReadSize];
  bool pending_ = false;
  bool open_ = true;
};

// Console tools write in the OEM code page and in the system's language; everything above the
// runner matches, masks and replies in UTF-8. Decoded once, after the whole output arrived, so a
// double-byte character split across reads stays whole.
std::string FromOemCodePage(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return bytes;
  const int size = static_cast<int>(bytes.size());
  const int n = ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, nullptr, 0);
  if (n <= 0) return bytes;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, wide.data(), n);
  return Narrow(wide);
}

// Kills the child and everything it started when the job's last handle closes, too.
Result<UniqueHandle> NewJob() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return win32::LastError("create job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return win32::LastError("set job limits");
  }
  return job;
}

// Inheritable handles exist only inside this lock, so a concurrent run's child can never
// inherit another run's pipe (where the handle list below is not honoured).
std::mutex g_spawn_mu;

struct Spawned {
  UniqueHandle process;
  UniqueHandle thread;
};

Result<Spawned> Spawn(const std::wstring& path, std::wstring cmdline, std::wstring env, HANDLE in,
                      HANDLE out) {
  std::lock_guard<std::mutex> lock(g_spawn_mu);
  for (HANDLE h : {in, out}) {
    if (!::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return win32::LastError("inherit handle");
    }
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;

  // Only these two handles reach the child.
  HANDLE inherit[2] = {in, out};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  const bool have_list = size > 0 && ::InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                         ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                     inherit, sizeof inherit, nullptr, nullptr);
  if (have_list) {
    si.lpAttributeList = attrs;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    si.StartupInfo.cb = sizeof si;
  } else {
    si.StartupInfo.cb = sizeof si.StartupInfo;
  }
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(path.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags,
                                   env.data(), nullptr, &si.StartupInfo, &pi);
  const DWORD err = ::GetLastError();
  if (have_list) ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return win32::WinError("", err);
  return Spawned{UniqueHandle(pi.hProcess), UniqueHandle(pi.hThread)};
}

}  // namespace

ProcessResult SpawnAndWait(const Context& ctx, const ProcessSpec& spec) {
  ProcessResult res;
  auto path = FindProgram(spec.program);
  if (!path.ok()) {
    res.start_error = path.error();
    return res;
  }
  const auto fail = [&](const Error& cause) {
    res.start_error = StartError(spec.program, cause);
    return res;
  };

  std::vector<std::wstring> args;
  for (const auto& a : spec.args) args.push_back(Widen(a));
  std::wstring cmdline = win32::BuildCommandLine(
      path.value(), args,
      spec.installer ? win32::CommandLineForm::kInstaller : win32::CommandLineForm::kArgv);

  auto pipe = OpenOutputPipe();
  if (!pipe.ok()) return fail(pipe.error());
  UniqueHandle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr));
  if (!null_in.valid()) return fail(win32::LastError("open NUL"));
  auto job = NewJob();
  if (!job.ok()) return fail(job.error());

  std::wstring env;
  if (wchar_t* ours = ::GetEnvironmentStringsW()) {
    env = win32::EnvironmentBlock(ours, spec.env);
    ::FreeEnvironmentStringsW(ours);
  }
  const RunningTool running;  // before the spawn: a stop's EndRunningTools must not miss it
  auto child = Spawn(path.value(), std::move(cmdline), std::move(env), null_in.get(),
                     pipe.value().write.get());
  // Only the child may hold the write end, or the output would never end.
  pipe.value().write.reset();
  null_in.reset();
  if (!child.ok()) return fail(child.error());
  const HANDLE process = child.value().process.get();
  if (!::AssignProcessToJobObject(job.value().get(), process)) {
    const Error err = win32::LastError("assign job object");
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, INFINITE);
    return fail(err);
  }
  ::ResumeThread(child.value().thread.get());
  child.value().thread.reset();
  res.started = true;

  OutputReader reader(pipe.value().read.get(), res.output);
  reader.Pump();
  bool terminated = false;
  for (;;) {
    HANDLE waits[2] = {process, reader.event()};
    const DWORD n = reader.open() ? 2 : 1;
    const DWORD w = ::WaitForMultipleObjects(n, waits, FALSE, kPollMillis);
    reader.Pump();
    if (w == WAIT_OBJECT_0 || ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) break;
    if (ctx.Done() || running.Ended()) {
      ::TerminateJobObject(job.value().get(), 1);
      terminated = true;
      ::WaitForSingleObject(process, INFINITE);
      break;
    }
  }

  // Whatever the child left running goes with it.
  ::TerminateJobObject(job.value().get(), 1);
  const auto drain_until = Clock::now() + kDrainLimit;
  while (reader.open() && Clock::now() < drain_until) {
    ::WaitForSingleObject(reader.event(), kPollMillis);
    reader.Pump();
  }

  if (!spec.output_utf8) res.output = FromOemCodePage(res.output);

  DWORD code = 1;
  if (!terminated && !::GetExitCodeProcess(process, &code)) code = 1;
  res.exit_code = terminated ? 1 : static_cast<uint32_t>(code);
  return res;
}

}  // namespace halvorn::platform
