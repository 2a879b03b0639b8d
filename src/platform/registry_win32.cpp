#include <windows.h>

#include <string>
#include <utility>

#include "common/strings.h"
#include "platform/registry.h"
#include "platform/win32/unique_key_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {

struct RegistryKey::Handle {
  win32::UniqueKey key;
};

namespace {

const char* HiveName(RegistryRoot root) {
  return root == RegistryRoot::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

std::string TypeName(DWORD type) {
  switch (type) {
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_QWORD:
      return "REG_QWORD";
    case REG_NONE:
      return "REG_NONE";
    default:
      return "type " + std::to_string(type);
  }
}

// Splits REG_MULTI_SZ data: each string ends with a NUL and one more NUL ends the list. Text after
// the last NUL (data stored without its terminator) still counts as a string.
std::vector<std::string> SplitMultiString(std::wstring_view data) {
  if (!data.empty() && data.back() == L'\0') data.remove_suffix(1);
  std::vector<std::string> out;
  while (!data.empty()) {
    const size_t nul = data.find(L'\0');
    out.push_back(win32::Narrow(data.substr(0, nul)));
    if (nul == std::wstring_view::npos) break;
    data.remove_prefix(nul + 1);
  }
  return out;
}

}  // namespace

RegistryKey::RegistryKey(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;

Result<RegistryKey> RegistryKey::OpenForQuery(RegistryRoot root, std::string_view path) {
  const HKEY hive = root == RegistryRoot::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  auto h = std::make_unique<Handle>();
  // KEY_QUERY_VALUE only: enough to read values, so a key readable but not writable opens too.
  const LSTATUS rc =
      ::RegOpenKeyExW(hive, win32::Widen(path).c_str(), 0, KEY_QUERY_VALUE, h->key.out());
  if (rc != ERROR_SUCCESS) {
    return Error::Wrap(
        std::string("open registry key ") + HiveName(root) + "\\" + std::string(path),
        win32::WinError("", static_cast<DWORD>(rc)));
  }
  return RegistryKey(std::move(h));
}

Result<std::vector<std::string>> RegistryKey::ReadMultiString(std::string_view name) const {
  const auto fail = [&](const Error& cause) {
    return Error::Wrap("read registry value " + Quote(name), cause);
  };
  const std::wstring wname = win32::Widen(name);
  std::wstring buf;
  DWORD type = REG_NONE;
  DWORD size = 0;
  LSTATUS rc = ::RegQueryValueExW(h_->key.get(), wname.c_str(), nullptr, &type, nullptr, &size);
  // The value may grow between the size query and the read: ask again with the new size.
  for (int attempt = 0; attempt < 8 && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA); ++attempt) {
    if (type != REG_MULTI_SZ) break;
    buf.assign(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = ::RegQueryValueExW(h_->key.get(), wname.c_str(), nullptr, &type,
                            reinterpret_cast<BYTE*>(buf.data()), &size);
    if (rc != ERROR_MORE_DATA) break;
  }
  if (rc == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
  if (rc != ERROR_SUCCESS) return fail(win32::WinError("", static_cast<DWORD>(rc)));
  if (type != REG_MULTI_SZ) return fail(Error("value is " + TypeName(type) + ", not REG_MULTI_SZ"));
  buf.resize(size / sizeof(wchar_t));  // an odd last byte is no character
  return SplitMultiString(buf);
}

Result<std::optional<uint32_t>> RegistryKey::ReadDword(std::string_view name) const {
  const std::wstring wname = win32::Widen(name);
  DWORD type = REG_NONE;
  DWORD size = 0;
  LSTATUS rc = ::RegQueryValueExW(h_->key.get(), wname.c_str(), nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return std::optional<uint32_t>();
  if (rc == ERROR_SUCCESS && type != REG_DWORD) return std::optional<uint32_t>();
  DWORD value = 0;
  size = sizeof value;
  if (rc == ERROR_SUCCESS) {
    rc = ::RegQueryValueExW(h_->key.get(), wname.c_str(), nullptr, &type,
                            reinterpret_cast<BYTE*>(&value), &size);
  }
  if (rc == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof value)) {
    // Rewritten between the two queries, or a DWORD of the wrong length: no usable DWORD.
    return std::optional<uint32_t>();
  }
  if (rc != ERROR_SUCCESS) {
    return Error::Wrap("read registry value " + Quote(name),
                       win32::WinError("", static_cast<DWORD>(rc)));
  }
  return std::optional<uint32_t>(value);
}

}  // namespace halvorn::platform
