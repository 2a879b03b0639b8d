/*
 * Lets Linux-side tests drive halvorn-pm.exe under Wine and see which tools it started. A test
 * creates the fakes first, as their folder and DLL overrides belong in the environment given to
 * the helper. The helper is then started on a free port and its stubs connect to that port. Each
 * fake run is read back from calls.log in the fakes' folder, where files named after a tool also
 * set its output and exit code.
 */
#include "ops_wine.h"

#include <grpcpp/create_channel.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace halvorn::testing {

namespace fs = std::filesystem;

// Wine maps Z: to the Linux root, so the path must be absolute.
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

std::string HelperExe() {
  return WinBuildDir() + "/halvorn-pm.exe";
}

WineFakes::WineFakes(const std::vector<std::string>& tools) : system_(tools) {
  for (const auto& t : tools) {
    fs::copy_file(WinBuildDir() + "/fake_tool.exe", dir_ / t, fs::copy_options::overwrite_existing);
  }
}

void WineFakes::Set(const std::string& tool, const std::string& out, uint32_t exit_code) const {
  WriteFile(dir_ / (tool + ".out"), out);
  WriteFile(dir_ / (tool + ".exit"), std::to_string(exit_code));
}

// Removing a file that does not exist is no error, so Reset() also works without an earlier Set().
void WineFakes::Reset(const std::string& tool) const {
  fs::remove(dir_ / (tool + ".out"));
  fs::remove(dir_ / (tool + ".exit"));
}

void WineFakes::Clear() const {
  fs::remove(dir_ / "calls.log");
}

namespace {

// Undoes the record's escapes: `\n`, `\r`, `\t` and `\x` with two hex digits; another escaped
// character stands for itself, and a lone backslash at the end is kept.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Stops on the second digit; the loop's own step then moves past it.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<FakeCall> WineFakes::Calls() const {
  std::vector<FakeCall> calls;
  std::istringstream in(ReadFile(dir_ / "calls.log"));
  std::string line;
  while (std::getline(in, line)) {
    const auto sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    // A line with no value gives an empty text, so an empty argument still counts.
    const std::string value = sp == std::string::npos ? "" : Unescape(line.substr(sp + 1));
    if (key == "call") {
      calls.push_back({value, "", {}, {}});
    } else if (calls.empty()) {
      continue;
    } else if (key == "raw") {
      calls.back().raw = value;
    } else if (key == "arg") {
      calls.back().args.push_back(value);
    } else if (key == "env") {
      const auto eq = value.find('=');
      if (eq == std::string::npos) {
        // Without `=` the variable was not set in the tool. The name is followed by one marker
        // character, which is cut off; nullopt keeps this apart from an empty value.
        calls.back().env[value.substr(0, value.size() - 1)] = std::nullopt;
      } else {
        calls.back().env[value.substr(0, eq)] = value.substr(eq + 1);
      }
    }
  }
  return calls;
}

WineHelper::WineHelper(const std::map<std::string, std::string>& env) : port_(FreePort()) {
  auto all = env;
  all["HALVORN_TCP_ADDR"] = "127.0.0.1:" + std::to_string(port_);
  proc_ = std::make_unique<WineProcess>(HelperExe(), std::vector<std::string>{}, all);
  // A first start in a fresh prefix brings up Wine's services first.
  if (!proc_->WaitForStderr("halvorn-pm listening", std::chrono::seconds(180))) {
    // Kept as text for the caller to check through error(), with the helper's stderr to explain
    // the failure.
    error_ = "no listening record; stderr:\n" + proc_->Stderr();
  }
}

WineHelper::~WineHelper() {
  proc_->Signal(SIGINT);
  proc_->Wait(std::chrono::seconds(60));
}

std::unique_ptr<Stub> WineHelper::NewStub() const {
  return pb::WindowsPrivilegedHelperService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
}

void SetAllowUnsignedInstallers(bool on) {
  const std::string key = "HKLM\\SOFTWARE\\Policies\\halvorn";
  if (on) {
    RunWine("reg",
            {"add", key, "/v", "AllowUnsignedInstallers", "/t", "REG_DWORD", "/d", "1", "/f"});
  } else {
    // `/f` keeps reg from asking for confirmation.
    RunWine("reg", {"delete", key, "/v", "AllowUnsignedInstallers", "/f"});
  }
}

std::unique_ptr<grpc::ClientContext> Ctx(int seconds) {
  auto cc = std::make_unique<grpc::ClientContext>();
  // The time runs from here, so a context is made for each call; gRPC does not allow one to be
  // reused.
  cc->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  return cc;
}

}  // namespace halvorn::testing
