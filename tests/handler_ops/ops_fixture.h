#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "handler/windows_handler.h"
#include "platform/files/paths.h"
#include "platform/net/caller.h"
#include "support/fake_tools.h"
#include "support/signed_msi.h"
#include "support/temp_dir.h"

namespace halvorn::testing {

// A handler called in-process on a temporary machine prefix, with a recording fake (print
// nothing, exit 0) first on PATH for every tool the operations run, so no real tool is reached.
class OpsTest : public ::testing::Test {
 protected:
  OpsTest() {
    ctx_.set_caller(platform::OwnCaller());  // as the gate would record a local caller
    if (const char* p = std::getenv("HALVORN_PREFIX")) old_prefix_ = p;
    ::setenv("HALVORN_PREFIX", prefix_.path().c_str(), 1);
    for (const char* tool :
         {"netsh", "net", "sc", "schtasks", "icacls", "msiexec.exe", "powershell.exe"}) {
      fakes_.Add(tool);
    }
  }
  ~OpsTest() override {
    if (old_prefix_) {
      ::setenv("HALVORN_PREFIX", old_prefix_->c_str(), 1);
    } else {
      ::unsetenv("HALVORN_PREFIX");
    }
  }

  static std::string Native(const std::string& windows_path) {
    return platform::NativePath(windows_path);
  }
  // Creates the file that `windows_path` stands for.
  static void Place(const std::string& windows_path, const std::string& content = "x") {
    const std::filesystem::path p = Native(windows_path);
    std::filesystem::create_directories(p.parent_path());
    WriteFile(p.string(), content);
  }
  // A package signed under the machine's trusted test root, at a Windows path in the prefix.
  void PlaceSigned(const std::string& windows_path) {
    TrustTestRoot(prefix_.path());
    PlacePackage(TestPackages::Get().signed_msi, windows_path);
  }
  // The argument lists of every run of `tool`, in call order. A private copy the helper hands a
  // tool in place of a caller's file (its name is random) reads kCopy.
  static constexpr char kCopy[] = "<copy>";
  std::vector<std::vector<std::string>> Runs(const std::string& tool) const {
    static const std::regex copy(R"(C:\\ProgramData\\halvorn-pm\\copies\\[0-9a-f]{32})");
    std::vector<std::vector<std::string>> out;
    for (const auto& c : fakes_.Calls(tool)) {
      out.emplace_back();
      for (const auto& a : c.args) out.back().push_back(std::regex_replace(a, copy, kCopy));
    }
    return out;
  }

  TempDir prefix_;
  FakeTools fakes_;
  FakeTools::ScopedPath path_{fakes_};
  handler::WindowsHandler handler_;
  rpc::CallContext ctx_{nullptr};

 private:
  std::optional<std::string> old_prefix_;
};

using Args = std::vector<std::vector<std::string>>;
using Behaviour = FakeTools::Behaviour;

}  // namespace halvorn::testing
