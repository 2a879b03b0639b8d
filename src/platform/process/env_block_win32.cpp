/*
 * Merges the inherited variables and the extras into the single string CreateProcessW takes.
 * Inherited entries whose name matches an extra are dropped, the extras are appended, and the list
 * is then sorted by name and flattened. Filtering and sorting use the same ordinal,
 * case-insensitive comparison, so they agree on which names are equal.
 */
#include "platform/process/env_block_win32.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <string_view>

#include "platform/win32/win_error_win32.h"

namespace halvorn::platform::win32 {
namespace {

// The name of an entry "NAME=value"; a leading '=' belongs to the name ("=C:=C:\dir").
std::wstring_view EntryName(std::wstring_view entry) {
  // The search starts at index 1, so "=C:=C:\dir" yields "=C:". Without a further '=' the whole
  // entry is the name.
  return entry.substr(0, entry.find(L'=', 1));
}

int CompareNoCase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE);
}

}  // namespace

std::wstring EnvironmentBlock(const wchar_t* inherited,
                              const std::vector<std::pair<std::string, std::string>>& extras) {
  std::vector<std::wstring> names;
  for (const auto& [k, v] : extras) names.push_back(Widen(k));
  std::vector<std::wstring> entries;
  for (const wchar_t* p = inherited; p != nullptr && *p != L'\0'; p += std::wcslen(p) + 1) {
    const std::wstring_view entry(p);
    const auto name = EntryName(entry);
    const bool replaced = std::any_of(names.begin(), names.end(), [&](const std::wstring& n) {
      return CompareNoCase(n, name) == CSTR_EQUAL;
    });
    if (!replaced) entries.emplace_back(entry);
  }
  for (size_t i = 0; i < extras.size(); ++i)
    entries.push_back(names[i] + L"=" + Widen(extras[i].second));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) {
                     return CompareNoCase(EntryName(a), EntryName(b)) == CSTR_LESS_THAN;
                   });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out += L'\0';
  }
  // An empty block still needs two NULs: this one and the terminator below.
  if (entries.empty()) out += L'\0';
  out += L'\0';
  return out;
}

}  // namespace halvorn::platform::win32
