// Replacing a file in a folder that others may write to (C:\ProgramData is open to every user
// for new folders): nothing standing at the name is ever followed.
#include <windows.h>

#include <cstdint>
#include <random>

#include "platform/safe_write.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {
namespace {

using win32::UniqueHandle;
using win32::Widen;

bool IsSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// No separator (it would leave the folder), no colon (it would name an alternate data stream
// of another file), no NUL (it would cut the name short).
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

std::string JoinShown(const std::string& dir, const std::string& name) {
  const bool sep = !dir.empty() && (dir.back() == '\\' || dir.back() == '/');
  return dir + (sep ? "" : "\\") + name;
}

// The folder as a "\\?\" path: no name below it is then taken for a device (CON, NUL, …) or
// loses trailing dots and spaces.
Result<std::wstring> VerbatimFolder(const std::string& dir) {
  const std::wstring in = Widen(dir);
  if (in.rfind(L"\\\\?\\", 0) == 0) return in;
  const DWORD n = ::GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  const DWORD got = n == 0 ? 0 : ::GetFullPathNameW(in.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return win32::LastError("open " + dir);
  full.resize(got);
  while (full.size() > 3 && IsSeparator(full.back())) full.pop_back();
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Unpredictable, so another user cannot pre-create it; CREATE_NEW catches the rest.
std::wstring TempName() {
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  std::random_device rd;
  std::wstring name = L".halvorn-";
  for (int i = 0; i < 4; ++i) {
    uint32_t v = rd();
    for (int j = 0; j < 8; ++j, v >>= 4) name += kHex[v & 0xf];
  }
  return name + L".tmp";
}

MaybeError MakeFolder(const std::wstring& path, const std::string& shown) {
  // No security attributes: the folder gets the rights it inherits from its parent.
  if (::CreateDirectoryW(path.c_str(), nullptr)) return std::nullopt;
  const DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return std::nullopt;
    }
    return win32::WinError("mkdir " + shown, err);
  }
  if (err != ERROR_PATH_NOT_FOUND) return win32::WinError("mkdir " + shown, err);
  const size_t sep = path.find_last_of(L"\\/");
  if (sep == std::wstring::npos || sep == 0) return win32::WinError("mkdir " + shown, err);
  if (auto parent_err = MakeFolder(path.substr(0, sep), shown)) return parent_err;
  if (::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) {
    return std::nullopt;  // someone else may have made it meanwhile
  }
  return win32::LastError("mkdir " + shown);
}

MaybeError WriteAll(HANDLE f, std::string_view data, const std::string& shown) {
  while (!data.empty()) {
    const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(f, data.data(), chunk, &n, nullptr)) return win32::LastError("write " + shown);
    data.remove_prefix(n);
  }
  return std::nullopt;
}

}  // namespace

MaybeError CreateFolders(const std::string& path) {
  std::wstring w = Widen(path);
  while (w.size() > 1 && IsSeparator(w.back())) w.pop_back();
  if (w.empty()) return win32::WinError("mkdir " + path, ERROR_PATH_NOT_FOUND);
  return MakeFolder(w, path);
}

MaybeError ReplaceFileAtomically(const std::string& dir, const std::string& name,
                                 std::string_view content) {
  const std::string shown = JoinShown(dir, name);
  if (!IsPlainName(name)) return win32::WinError("open " + shown, ERROR_INVALID_NAME);
  auto folder = VerbatimFolder(dir);
  if (!folder.ok()) return folder.error();
  const std::wstring target = folder.value() + L"\\" + Widen(name);

  // A link or junction planted at the name is refused (the attributes are the entry's own,
  // never its target's).
  const DWORD existing = ::GetFileAttributesW(target.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Error("write " + shown + ": a reparse point stands at the name");
  }

  // CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT: never reuse or follow anything already
  // standing at the temporary name. No security attributes: the rights the folder hands down.
  std::wstring tmp_name, tmp;
  UniqueHandle file;
  DWORD err = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 16 && !file.valid() && err == ERROR_FILE_EXISTS; ++attempt) {
    tmp_name = TempName();
    tmp = folder.value() + L"\\" + tmp_name;
    file.reset(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) err = ::GetLastError();
  }
  if (!file.valid())
    return win32::WinError("create " + JoinShown(dir, win32::Narrow(tmp_name)), err);

  auto fail = [&](Error e) -> MaybeError {
    file.reset();
    ::DeleteFileW(tmp.c_str());
    return e;
  };
  if (auto e = WriteAll(file.get(), content, shown)) return fail(*e);
  // The bytes must be on disk before the name points at them, or a crash could leave a stub.
  if (!::FlushFileBuffers(file.get())) return fail(win32::LastError("sync " + shown));
  file.reset();

  // Replaces whatever entry stands at the name (a link included) without following it.
  if (!::MoveFileExW(tmp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(win32::LastError("rename " + shown));
  }
  return std::nullopt;
}

}  // namespace halvorn::platform
