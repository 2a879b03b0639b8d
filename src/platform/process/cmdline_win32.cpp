#include "platform/process/cmdline_win32.h"

#include <cwctype>

namespace halvorn::platform::win32 {
namespace {

bool NeedsQuotes(std::wstring_view arg) {
  return arg.empty() || arg.find_first_of(L" \t\n\v\"") != std::wstring_view::npos;
}

// NAME=value with a name the Windows Installer accepts as a property (letters, digits,
// underscores and periods, not starting with a digit or period); npos otherwise.
size_t PropertyNameEnd(std::wstring_view arg) {
  const size_t eq = arg.find(L'=');
  if (eq == 0 || eq == std::wstring_view::npos) return std::wstring_view::npos;
  for (size_t i = 0; i < eq; ++i) {
    const wchar_t c = arg[i];
    const bool letter = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_';
    const bool more = (c >= L'0' && c <= L'9') || c == L'.';
    if (!letter && !(i > 0 && more)) return std::wstring_view::npos;
  }
  return eq;
}

bool IsSwitch(std::wstring_view arg) {
  return !arg.empty() && (arg[0] == L'/' || arg[0] == L'-') && !NeedsQuotes(arg);
}

// Switches whose next argument is a package or patch path.
bool TakesPackage(std::wstring_view sw) {
  if (sw.size() < 2) return false;
  std::wstring name;
  for (wchar_t c : sw.substr(1)) name += static_cast<wchar_t>(std::towlower(c));
  return name == L"i" || name == L"a" || name == L"x" || name == L"j" || name == L"p" ||
         name == L"package" || name == L"uninstall" || name == L"update" || name[0] == L'f';
}

// The Windows Installer's own quoting: the text between double quotes, an inner quote doubled.
std::wstring InstallerQuote(std::wstring_view text) {
  std::wstring out = L"\"";
  for (wchar_t c : text) {
    out += c;
    if (c == L'"') out += L'"';
  }
  return out + L"\"";
}

}  // namespace

std::wstring QuoteArgument(std::wstring_view arg) {
  if (!NeedsQuotes(arg)) return std::wstring(arg);
  // Backslashes are literal except before a quote: there 2n (+1) of them mean n (and a quote).
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows: every backslash before it is doubled.
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

std::wstring BuildCommandLine(std::wstring_view program, const std::vector<std::wstring>& args,
                              CommandLineForm form) {
  // The program name is read up to the next quote, without escapes.
  std::wstring line = L"\"" + std::wstring(program) + L"\"";
  bool package_next = false;
  for (const auto& arg : args) {
    line += L' ';
    if (form == CommandLineForm::kArgv) {
      line += QuoteArgument(arg);
      continue;
    }
    const size_t eq = package_next ? std::wstring_view::npos : PropertyNameEnd(arg);
    if (eq != std::wstring_view::npos) {
      line += arg.substr(0, eq + 1) + InstallerQuote(std::wstring_view(arg).substr(eq + 1));
    } else if (!package_next && IsSwitch(arg)) {
      line += arg;
    } else {
      line += InstallerQuote(arg);
    }
    package_next = !package_next && IsSwitch(arg) && TakesPackage(arg);
  }
  return line;
}

}  // namespace halvorn::platform::win32
