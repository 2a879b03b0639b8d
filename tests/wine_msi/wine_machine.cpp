/*
 * Shows the package tests the state of a Wine prefix from the Linux side. Registry and service
 * state come from running Wine's reg and sc and matching their printed lines with regular
 * expressions, while processes and TCP connections are read straight from /proc. Nothing is
 * cached: a query starts a new command or scan, and the waits repeat one until it gives the wanted
 * answer or the time is up. Lines that don't fit the expected shape are skipped, so absent things
 * show up as empty maps or strings.
 */
#include "wine_machine.h"

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"
#include "wine_process.h"

namespace halvorn::testing {

// Wine maps Z: to the Linux root, so the path must be absolute: /tmp/a.msi becomes Z:\tmp\a.msi.
std::string WinPath(const std::string& linux_path) {
  std::string out = "Z:" + linux_path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string DriveC() {
  return WinBuildDir() + "/wineprefix/drive_c";
}

namespace {

// getline leaves the CR of a CRLF ending, and since "." does not match a CR, the whole-line
// patterns below would fail on it.
std::string Chomp(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// U+2014, for example, takes the three-byte branch and becomes E2 80 94.
std::string Utf8(uint32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | c >> 6);
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | c >> 12);
    s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | c >> 18);
    s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// A byte order mark is converted like any other character, so callers should search the result,
// not compare its start. An odd last byte is dropped.
std::string Utf16LeToUtf8(const std::string& raw) {
  std::string text;
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(raw[i]) | static_cast<uint8_t>(raw[i + 1])
                                                                    << 8);
  };
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    uint32_t c = unit(i);
    // Two surrogates make one character: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    // The length test keeps the second unit inside the data.
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < raw.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    }
    text += Utf8(c);
  }
  return text;
}

}  // namespace

// Values read as type and data, such as "REG_DWORD 0x1". An empty map can mean a missing key or
// one without values; only `exists` tells them apart.
std::map<std::string, std::string> RegValues(const std::string& key, bool* exists) {
  std::string out;
  const int status = RunWine("reg", {"query", key}, &out);
  if (exists != nullptr) *exists = status == 0;
  std::map<std::string, std::string> values;
  const std::regex line(R"(^    (\S+)    (REG_\w+)    (.*)$)");
  std::smatch m;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    l = Chomp(l);
    if (std::regex_match(l, m, line)) values[m[1]] = std::string(m[2]) + " " + std::string(m[3]);
  }
  return values;
}

// Goes through an export file to keep characters such as the dash in the service's description.
// Only plain string values match, and the export's backslash escapes stay in the result.
std::string RegExportedText(const std::string& key, const std::string& name) {
  TempDir dir;
  RunWine("reg", {"export", key, WinPath(dir / "k.reg"), "/y"});
  const std::string text = Utf16LeToUtf8(ReadFile(dir / "k.reg"));
  const std::string start = "\"" + name + "\"=\"";
  const auto at = text.find(start);
  if (at == std::string::npos) return "";
  // The line end is part of the search, so a quote inside the text does not cut it short.
  const auto end = text.find("\"\r\n", at + start.size());
  return text.substr(at + start.size(), end - at - start.size());
}

std::map<std::string, std::map<std::string, std::string>> RegTree(const std::string& key) {
  std::string out;
  RunWine("reg", {"query", key, "/s"}, &out);
  std::map<std::string, std::map<std::string, std::string>> tree;
  // The fourth space is optional, so a value with empty data still matches if its line ends one
  // space early.
  const std::regex value(R"(^    (\S+)    (REG_\w+)    ?(.*)$)");
  std::smatch m;
  std::string current;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    l = Chomp(l);
    if (l.rfind("HKEY_", 0) == 0) {
      current = l;
      // Enters the key even if no values follow.
      tree[current];
    } else if (!current.empty() && std::regex_match(l, m, value)) {
      tree[current][m[1]] = std::string(m[2]) + " " + std::string(m[3]);
    }
  }
  return tree;
}

std::map<std::string, std::string> ServiceQuery() {
  std::string out;
  RunWine("sc", {"query", "halvorn-pm"}, &out);
  std::map<std::string, std::string> fields;
  // Keeps the first word after the colon: "STATE : 4 RUNNING" is stored as "4".
  const std::regex line(R"(^\s+(\w+)\s+: (\S+).*$)");
  std::smatch m;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    l = Chomp(l);
    if (std::regex_match(l, m, line)) fields[m[1]] = m[2];
  }
  return fields;
}

bool WaitForServiceState(const std::string& state, std::chrono::seconds timeout, bool or_gone) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    const auto fields = ServiceQuery();
    // With `or_gone`, a service that is no longer registered counts as having reached the state.
    if (fields.count("STATE") == 0 ? or_gone : fields.at("STATE") == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

bool WaitForProgramGone(const std::string& windows_path, std::chrono::seconds timeout) {
  const std::string prefix = "WINEPREFIX=" + WinBuildDir() + "/wineprefix";
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool running = false;
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string cmdline = ReadFile(proc.path() / "cmdline");
      if (cmdline.rfind(windows_path, 0) != 0) continue;
      // Its environment, NUL-separated: this prefix's, not another test run's.
      const std::string env = '\0' + ReadFile(proc.path() / "environ");
      // The NULs around the entry force a whole match, so a prefix path that merely begins the
      // same does not count.
      if (env.find('\0' + prefix + '\0') != std::string::npos) running = true;
    }
    if (!running) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool WaitForConnectionsClosed(int port, std::chrono::seconds timeout) {
  // /proc/net/tcp: "sl local_address rem_address st ...", addresses as HEXIP:HEXPORT.
  const std::regex entry(
      R"(^\s*\d+: [0-9A-F]+:([0-9A-F]{4}) [0-9A-F]+:([0-9A-F]{4}) ([0-9A-F]{2}) )");
  // A listening socket is no connection, and TIME_WAIT can outlast the caller's timeout.
  constexpr char kTimeWait[] = "06", kClose[] = "07", kListen[] = "0A";
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool open = false;
    std::istringstream in(ReadFile("/proc/net/tcp"));
    std::smatch m;
    for (std::string l; std::getline(in, l);) {
      if (!std::regex_search(l, m, entry)) continue;
      // Port 50052 appears as C384. Either end may hold it, as a loopback connection has a row for
      // each side.
      if (std::stoi(m[1], nullptr, 16) != port && std::stoi(m[2], nullptr, 16) != port) continue;
      if (m[3] != kTimeWait && m[3] != kClose && m[3] != kListen) open = true;
    }
    if (!open) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace halvorn::testing
