#pragma once

#include <gtest/gtest.h>

#include <string>

#include "handler/windows_handler.h"
#include "platform/files/paths.h"
#include "platform/net/caller.h"
#include "rpc/call_context.h"
#include "support/fake_tools.h"
#include "support/signed_msi.h"
#include "support/temp_dir.h"

namespace halvorn::testing {

// A machine prefix of its own, the fakes first on PATH and PROGRAMDATA unset; all undone after.
class HandlerTest : public ::testing::Test {
 protected:
  // Calls are made as this process, as the gate would record a local caller of that user.
  HandlerTest() { ctx_.set_caller(platform::OwnCaller()); }

  // Creates a file at a Windows path inside the prefix and answers that path.
  std::string MakeFile(const std::string& windows_path, const std::string& content = "x") {
    WriteFile(platform::NativePath(windows_path), content);
    return windows_path;
  }
  // A package signed under the machine's trusted test root, at a Windows path in the prefix.
  std::string SignedPackage(const std::string& windows_path) {
    TrustTestRoot(prefix_.path());
    PlacePackage(TestPackages::Get().signed_msi, windows_path);
    return windows_path;
  }

  TempDir prefix_;
  ScopedEnv prefix_env_{"HALVORN_PREFIX", prefix_.path()};
  ScopedEnv programdata_env_{"PROGRAMDATA", std::nullopt};
  FakeTools fakes_;
  FakeTools::ScopedPath path_{fakes_};
  handler::WindowsHandler handler_;
  rpc::CallContext ctx_{nullptr};  // never ends
};

}  // namespace halvorn::testing
