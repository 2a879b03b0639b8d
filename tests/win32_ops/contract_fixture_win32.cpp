// The seam contract tests' fixture on Windows: fake_tool.exe beside the test program, folders
// under %TEMP% and keys below HKEY_LOCAL_MACHINE\SOFTWARE of the real (Wine) system.
#include <windows.h>
//
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "ops_util.h"
#include "platform/win32/unique_handle_win32.h"
#include "platform/win32/win_error_win32.h"
#include "support/contract_fixture.h"

namespace halvorn::testing::contract {
namespace {

using platform::win32::Narrow;
using platform::win32::Widen;

// The SID of the built-in Users group, the same on every Windows installation, so no account has
// to be looked up or created.
constexpr wchar_t kUsersSid[] = L"S-1-5-32-545";

// The process id keeps test programs running side by side apart, and the random number separates
// several fixtures within one process: process 4242 might get "halvorn-contract-4242-918273".
std::wstring UniqueName(const wchar_t* stem) {
  std::random_device rd;
  return stem + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(rd());
}

// Removes `path` and everything below it without following links: a junction goes, not what
// it points to.
void RemoveTree(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  const bool folder = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A junction carries the directory attribute too. Listing it would walk into its target and
  // delete files there, so only real folders are descended into.
  if (folder && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW fd{};
    HANDLE h = ::FindFirstFileW((path + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = fd.cFileName;
        // Recursing into "." or ".." would never end or would climb out of the tree.
        if (name != L"." && name != L"..") RemoveTree(path + L"\\" + name);
      } while (::FindNextFileW(h, &fd));
      ::FindClose(h);
    }
  }
  ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  // The attributes were reset first because DeleteFileW refuses a read-only file, such as
  // MakeReadOnly leaves behind. RemoveDirectoryW takes away a junction itself, but a real folder
  // only once the loop above has emptied it.
  if (folder) {
    ::RemoveDirectoryW(path.c_str());
  } else {
    ::DeleteFileW(path.c_str());
  }
}

// A junction made the Windows way: FSCTL_SET_REPARSE_POINT with a mount point to `target`.
bool MakeJunction(const std::wstring& at, const std::wstring& target) {
  // A junction is reparse data set on an empty folder, so the folder has to exist first. If the
  // name is already taken, nothing is changed.
  if (!::CreateDirectoryW(at.c_str(), nullptr)) return false;
  // Backup semantics are required to open a folder at all, and the reparse flag opens the folder
  // itself rather than whatever it may lead to.
  platform::win32::UniqueHandle h(
      ::CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // The substitute name has to be an absolute path in the NT namespace, hence the prefix; a
  // relative `target` would not work.
  const std::wstring sub = L"\\??\\" + target;
  const auto sub_bytes = static_cast<USHORT>(sub.size() * sizeof(wchar_t));
  // Mount point layout: tag, data length, reserved, then four offsets/lengths and the names.
  std::vector<char> buf(8 + 8 + sub_bytes + 2 + 2);
  auto put16 = [&](size_t at16, USHORT v) { std::memcpy(buf.data() + at16, &v, 2); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  // The length leaves out the 8-byte header. For the target C:\t, `sub` has 8 characters or 16
  // bytes, the buffer is 36 bytes, and 28 is stored here.
  put16(4, static_cast<USHORT>(buf.size() - 8));
  put16(8, 0);                                    // substitute name offset
  put16(10, sub_bytes);                           // substitute name length
  // Both offsets count from the start of the names, at byte 16 of the buffer. The print name is
  // empty and begins after the substitute name and its NUL, at 18 in the example; the zero-filled
  // vector already supplies both terminators.
  put16(12, static_cast<USHORT>(sub_bytes + 2));  // print name offset
  put16(14, 0);                                   // print name length
  std::memcpy(buf.data() + 16, sub.data(), sub_bytes);
  DWORD n = 0;
  const bool made =
      h.valid() && ::DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(),
                                     static_cast<DWORD>(buf.size()), nullptr, 0, &n, nullptr);
  // The handle was opened without sharing, so the folder could not be removed below while it is
  // still open.
  h.reset();
  const DWORD attrs = ::GetFileAttributesW(at.c_str());
  // Success reported by the control call is not enough: the folder must also show up as a reparse
  // point, otherwise it is removed and the caller gets false.
  if (made && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return true;
  }
  ::RemoveDirectoryW(at.c_str());
  return false;
}

// Giving a file away to another owner takes the restore privilege, which administrators hold.
void EnableRestorePrivilege() {
  // Best effort: failures are not reported here, but show when MakeForeignFolder sets the owner
  // and reads it back. Once enabled, the privilege stays on for the whole process.
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return;
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (::LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &tp.Privileges[0].Luid)) {
    ::AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
  }
  ::CloseHandle(token);
}

// Returns an empty string on failure, which can't equal a real SID. `owner` points into `sd`, so
// it is converted to text before `sd` is freed.
std::wstring OwnerSid(const std::wstring& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return L"";
  }
  std::wstring out;
  LPWSTR text = nullptr;
  if (owner != nullptr && ::ConvertSidToStringSidW(owner, &text)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

}  // namespace

long NotFoundCode() {
  return ERROR_FILE_NOT_FOUND;
}

struct FakeTool::Impl {
  wintest::ScratchDir dir;  // the calls log
};

FakeTool::FakeTool() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because the unique_ptr needs the full type to delete it.
FakeTool::~FakeTool() = default;

// Prepares one run. The previous calls log and ready file are deleted first, so Calls and
// WaitForGrandchild report only on what ran after the latest Spec; read the calls of one run
// before asking for the next spec.
platform::ProcessSpec FakeTool::Spec(const ToolScript& script, std::vector<std::string> args) {
  ::DeleteFileW((impl_->dir / L"calls.log").c_str());
  ::DeleteFileW((impl_->dir / L"ready").c_str());
  std::string writes;
  bool on_stderr = false;
  for (const auto& w : script.writes) {
    // Writes of "a" to output, "b" and "c" to error, then "d" to output become "a|bc|d". A first
    // write to error gives a leading '|', which the fake takes as an empty turn on output. The
    // texts themselves must not contain '|'.
    if (w.to_stderr != on_stderr) writes += '|';  // the fake switches streams at each '|'
    on_stderr = w.to_stderr;
    writes += w.text;
  }
  platform::ProcessSpec spec{Narrow(wintest::FakeTool()), std::move(args), {}, false};
  spec.env = {{"HALVORN_FAKE_DIR", impl_->dir.utf8()},
              {"HALVORN_FAKE_EXIT", std::to_string(script.exit_code)}};
  if (!writes.empty()) spec.env.emplace_back("HALVORN_FAKE_WRITE", writes);
  // The copy sleeps for a minute unless something ends it sooner. The ready file must have the
  // name that WaitForGrandchild polls for.
  if (script.grandchild) {
    spec.env.emplace_back("HALVORN_FAKE_CHILD", "60000");
    spec.env.emplace_back("HALVORN_FAKE_READY", Narrow(impl_->dir / L"ready"));
  }
  if (script.sleep.count() > 0) {
    spec.env.emplace_back("HALVORN_FAKE_SLEEP", std::to_string(script.sleep.count()));
  }
  return spec;
}

std::string FakeTool::MissingProgram() const {
  return Narrow(wintest::ProgramDir() + L"\\absent-tool.exe");
}

// Each inner list holds the arguments of one call without the program name, which the fake does
// not log as an "arg" line. A call without arguments gives an empty list.
std::vector<std::vector<std::string>> FakeTool::Calls() const {
  // One record per call: "call <tool>", its lines, "end".
  std::vector<std::vector<std::string>> out;
  const std::string log = wintest::ReadBytes(impl_->dir / L"calls.log");
  size_t start = 0;
  while (start < log.size()) {
    size_t nl = log.find('\n', start);
    // A last line without a newline runs to the end of the log; `start` then passes the size and
    // the loop ends.
    if (nl == std::string::npos) nl = log.size();
    const std::string line = log.substr(start, nl - start);
    start = nl + 1;
    // Only "call" lines open a record and only "arg" lines fill it; the raw, env and end lines are
    // passed over.
    if (line.rfind("call ", 0) == 0) out.emplace_back();
    const auto arg = wintest::RecordValues(line, "arg");
    if (!arg.empty() && !out.empty()) out.back().push_back(arg[0]);
  }
  return out;
}

bool FakeTool::WaitForGrandchild(std::chrono::milliseconds timeout) const {
  const std::wstring ready = impl_->dir / L"ready";
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The file is looked for before the clock is checked, so one that is already there counts even
  // with a zero timeout. The fake renames it into place after the copy has started, so its
  // presence is enough.
  while (::GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (std::chrono::steady_clock::now() >= until) return false;
    ::Sleep(10);
  }
  return true;
}

bool FakeTool::DescendantsEnded(const platform::ProcessResult& r,
                                std::chrono::milliseconds timeout) const {
  const auto at = r.output.find("child=");
  if (at == std::string::npos) return false;
  // Skips the six characters of "child=" and stops at the line break: "child=4242\n" gives 4242.
  // If the copy could not be started, the fake prints "child failed" instead, which the search
  // above does not match.
  const auto pid = static_cast<DWORD>(std::stoul(r.output.substr(at + 6)));
  return pid != 0 && wintest::ProcessEnds(pid, static_cast<DWORD>(timeout.count()));
}

struct ScratchFolder::Impl {
  std::wstring root;
  std::string path;
  // Turns a UTF-8 path relative to the scratch folder into a full one; an empty `rel` means the
  // scratch folder itself.
  std::wstring Native(const std::string& rel) const {
    return rel.empty() ? root : root + L"\\" + Widen(rel);
  }
};

ScratchFolder::ScratchFolder() : impl_(std::make_unique<Impl>()) {
  wchar_t tmp[MAX_PATH];
  const DWORD n = ::GetTempPathW(MAX_PATH, tmp);
  // GetTempPathW returns the length without the NUL, and its path ends in a backslash, so the name
  // is appended directly.
  impl_->root = std::wstring(tmp, n) + UniqueName(L"halvorn-contract-");
  impl_->path = Narrow(impl_->root);
  if (!::CreateDirectoryW(impl_->root.c_str(), nullptr)) {
    ADD_FAILURE() << "make " << impl_->path << ": " << ::GetLastError();
  }
}

ScratchFolder::~ScratchFolder() {
  // Junctions made by MakeFolderLink are removed without touching their targets, and read-only
  // files do not stop the cleanup.
  RemoveTree(impl_->root);
}

const std::string& ScratchFolder::path() const {
  return impl_->path;
}

void ScratchFolder::WriteFile(const std::string& rel, const std::string& bytes) const {
  if (!wintest::WriteBytes(impl_->Native(rel), bytes)) {
    ADD_FAILURE() << "write " << rel << ": " << ::GetLastError();
  }
}

void ScratchFolder::MakeFolder(const std::string& rel) const {
  // Creates every level in turn: for "a\b\c" the separators at 1 and 3 give "a" and "a\b", then
  // npos gives the whole path and ends the loop. Levels that already exist are accepted, so calls
  // may share parents.
  for (size_t sep = 0; sep != std::string::npos;) {
    sep = rel.find('\\', sep + 1);
    const std::wstring dir = impl_->Native(rel.substr(0, sep));
    if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      ADD_FAILURE() << "make " << Narrow(dir) << ": " << ::GetLastError();
      return;
    }
  }
}

void ScratchFolder::MakeReadOnly(const std::string& rel) const {
  if (!::SetFileAttributesW(impl_->Native(rel).c_str(), FILE_ATTRIBUTE_READONLY)) {
    ADD_FAILURE() << "make " << rel << " read-only: " << ::GetLastError();
  }
}

bool ScratchFolder::IsReadOnly(const std::string& rel) const {
  const DWORD attrs = ::GetFileAttributesW(impl_->Native(rel).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0;
}

std::optional<std::string> ScratchFolder::ReadFile(const std::string& rel) const {
  // Missing files and folders are sorted out here, so that they yield nullopt rather than whatever
  // bytes a read would return.
  const DWORD attrs = ::GetFileAttributesW(impl_->Native(rel).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }
  return wintest::ReadBytes(impl_->Native(rel));
}

bool ScratchFolder::Exists(const std::string& rel) const {
  return ::GetFileAttributesW(impl_->Native(rel).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> ScratchFolder::List(const std::string& rel) const {
  std::vector<std::string> names;
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileW((impl_->Native(rel) + L"\\*").c_str(), &fd);
  // A folder that is missing or can't be listed gives the same empty result as an empty one; use
  // Exists to tell them apart.
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = fd.cFileName;
    if (name != L"." && name != L"..") names.push_back(Narrow(name));
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  // The system promises no order, so names are sorted by their UTF-8 bytes, which puts "B" before
  // "a".
  std::sort(names.begin(), names.end());
  return names;
}

bool ScratchFolder::MakeFolderLink(const std::string& rel, const std::string& target) const {
  return MakeJunction(impl_->Native(rel), impl_->Native(target));
}

bool ScratchFolder::MakeForeignFolder(const std::string& rel) const {
  MakeFolder(rel);
  EnableRestorePrivilege();
  PSID users = nullptr;
  if (!::ConvertStringSidToSidW(kUsersSid, &users)) return false;
  std::wstring path = impl_->Native(rel);
  // The call takes a non-const name, hence the local copy in `path`. Only the owner is changed;
  // the access list stays.
  const DWORD err = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                            users, nullptr, nullptr, nullptr);
  ::LocalFree(users);
  // Wine answers success and keeps the owner it derives from the Unix one.
  return err == ERROR_SUCCESS && OwnerSid(path) == kUsersSid;
}

std::string ScratchFolder::ForeignOwner() const {
  return Narrow(kUsersSid);
}

struct ScratchRegistryKey::Impl {
  std::string path;
  HKEY key = nullptr;
  // `size` is in bytes, and for string types it has to include the terminating NULs.
  void Set(const std::string& name, DWORD type, const void* data, size_t size) const {
    const LSTATUS rc = ::RegSetValueExW(key, Widen(name).c_str(), 0, type,
                                        static_cast<const BYTE*>(data), static_cast<DWORD>(size));
    if (rc != ERROR_SUCCESS) ADD_FAILURE() << "set registry value " << name << ": " << rc;
  }
};

ScratchRegistryKey::ScratchRegistryKey() : impl_(std::make_unique<Impl>()) {
  impl_->path = "SOFTWARE\\" + Narrow(UniqueName(L"halvorn-contract-"));
  const LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Widen(impl_->path).c_str(), 0, nullptr,
                                       0, KEY_ALL_ACCESS, nullptr, &impl_->key, nullptr);
  if (rc != ERROR_SUCCESS) ADD_FAILURE() << "create HKLM\\" << impl_->path << ": " << rc;
}

ScratchRegistryKey::~ScratchRegistryKey() {
  // Closed before the deletion, since a key with an open handle is only marked and lingers until
  // that handle is closed. The key stays null if creating it failed.
  if (impl_->key != nullptr) ::RegCloseKey(impl_->key);
  ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, Widen(impl_->path).c_str());
}

const std::string& ScratchRegistryKey::path() const {
  return impl_->path;
}

void ScratchRegistryKey::SetMultiString(const std::string& name,
                                        const std::vector<std::string>& strings) const {
  // Each string ends in a NUL and one more closes the list: {"a", "bc"} becomes six characters, 12
  // bytes. An empty string among them would read as the end of the list.
  std::wstring data;
  for (const auto& s : strings) data += Widen(s) + L'\0';
  data += L'\0';
  impl_->Set(name, REG_MULTI_SZ, data.data(), data.size() * sizeof(wchar_t));
}

void ScratchRegistryKey::SetString(const std::string& name, const std::string& value) const {
  // The NUL is added explicitly so that the stored size counts it: "ab" is written as 6 bytes.
  const std::wstring data = Widen(value) + L'\0';
  impl_->Set(name, REG_SZ, data.data(), data.size() * sizeof(wchar_t));
}

void ScratchRegistryKey::SetDword(const std::string& name, uint32_t value) const {
  const DWORD data = value;
  impl_->Set(name, REG_DWORD, &data, sizeof data);
}

}  // namespace halvorn::testing::contract
