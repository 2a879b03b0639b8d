#include "handler/winpath.h"

#include <algorithm>
#include <vector>

namespace halvorn::handler {
namespace {

bool isSep(char c) {
  return c == '\\' || c == '/';
}

// "C:" or "\\server\share"; empty when the path has neither.
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    return 2;
  }
  if (p.size() >= 3 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) {
    size_t i = 2;
    while (i < p.size() && !isSep(p[i])) ++i;  // server
    if (i >= p.size()) return p.size();
    ++i;
    while (i < p.size() && !isSep(p[i])) ++i;  // share
    return i;
  }
  return 0;
}

std::string cleanWindowsPath(std::string_view path) {
  const size_t vlen = volumeLength(path);
  std::string out(path.substr(0, vlen));
  std::replace(out.begin(), out.end(), '/', '\\');
  const auto rest = path.substr(vlen);
  const bool rooted = !rest.empty() && isSep(rest[0]);

  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    const auto part = rest.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }

  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  if (out.size() == vlen && !rooted) out += '.';
  return out;
}

// Windows opens these as the device in any folder and with any extension ("C:\x\nul.txt" is
// NUL, "C:\a\COM1 .log" the serial port): the last name up to its first dot, trailing blanks
// dropped, in any case; COM and LPT with a digit, ISO 8859-1's superscripts included.
bool namesDosDevice(std::string_view path) {
  std::string_view name = path.substr(path.find_last_of("\\/") + 1);
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string upper(name);
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  if (upper.rfind("COM", 0) != 0 && upper.rfind("LPT", 0) != 0) return false;
  const std::string_view n = std::string_view(upper).substr(3);
  return (n.size() == 1 && n[0] >= '0' && n[0] <= '9') || n == "\xC2\xB9" || n == "\xC2\xB2" ||
         n == "\xC2\xB3";
}

}  // namespace

bool isAbsoluteLocalPath(std::string_view path) {
  if (path.size() < 3 || path[1] != ':' || !isSep(path[2])) return false;
  const char drive = static_cast<char>(path[0] | 0x20);
  if (drive < 'a' || drive > 'z') return false;
  for (const char c : path.substr(3)) {
    // Control characters, NUL among them, and the characters reserved for wildcards, streams
    // and redirection.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) return false;
  }
  return !namesDosDevice(path);
}

std::string joinWindowsPath(std::string_view base, std::string_view rest) {
  std::string joined(base);
  joined += '\\';
  joined += rest;
  return cleanWindowsPath(joined);
}

}  // namespace halvorn::handler
