#pragma once

// What the package left on the Wine machine, read back the way an administrator would: `reg`,
// `sc` and the files of the prefix's drive C:.
#include <chrono>
#include <map>
#include <string>

namespace halvorn::testing {

// "Z:\tmp\…" for the Linux path "/tmp/…".
std::string WinPath(const std::string& linux_path);
// The Linux folder of the prefix's drive C:.
std::string DriveC();

// The values of `key` as `reg query` lists them: name -> "TYPE data". Empty when the key does not
// exist (`*exists` then false).
std::map<std::string, std::string> RegValues(const std::string& key, bool* exists = nullptr);
// The data of the string value `name` of `key`, through `reg export` (UTF-16) where `reg query`
// goes through the console's code page and loses characters such as the em dash.
std::string RegExportedText(const std::string& key, const std::string& name);
// The subkeys of `key` (full names) with their values, from `reg query /s`.
std::map<std::string, std::map<std::string, std::string>> RegTree(const std::string& key);

// The fields of `sc query halvorn-pm` (STATE, WIN32_EXIT_CODE, …: name -> its number); empty
// when the service does not exist.
std::map<std::string, std::string> ServiceQuery();
// Waits until the service's STATE is `state` ("4" running); with `or_gone`, a service that does
// not exist counts too.
bool WaitForServiceState(const std::string& state, std::chrono::seconds timeout,
                         bool or_gone = false);
inline bool WaitForServiceGone(std::chrono::seconds timeout) {
  return WaitForServiceState("", timeout, true);
}

// Waits until no process of this Wine prefix runs the program `windows_path` (as the service
// manager started it, "C:\Program Files\…\x.exe").
bool WaitForProgramGone(const std::string& windows_path, std::chrono::seconds timeout);

// Waits until no TCP connection to or from the IPv4 `port` is open on either side (every one
// gone or in TIME_WAIT), as the Linux side of Wine's sockets shows them.
bool WaitForConnectionsClosed(int port, std::chrono::seconds timeout);

}  // namespace halvorn::testing
