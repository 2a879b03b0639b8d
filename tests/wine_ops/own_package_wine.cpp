// halvorn-pm.msi as a release makes it (the Windows build's programs signed by scripts/sign, the
// package built from them and signed in turn, with a throw-away key made here) through the
// helper's own package check under Wine: refused while the key's root is not trusted, accepted
// and handed to msiexec (a recording fake) once root_store.exe has made the prefix trust it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>

#include "ops_wine.h"
#include "support/signed_msi.h"

namespace halvorn::testing {
namespace {

constexpr char kPolicyKey[] = "HKLM\\SOFTWARE\\Policies\\halvorn";

// Runs a shell script; its output is returned on failure.
std::string Sh(const std::string& dir, const std::string& script) {
  const std::string cmd = "cd '" + dir + "' && (" + script + ") >sh.log 2>&1";
  return std::system(cmd.c_str()) == 0 ? "" : script + "\n" + ReadFile(dir + "/sh.log");
}

TEST(WineOwnPackage, SignedReleasePackageIsAcceptedOnceItsRootIsTrusted) {
  TempDir dir;
  const std::string d = dir.path();
  const std::string source = HALVORN_SOURCE_DIR;
  const std::string sign = "HALVORN_SIGN_PKCS12='" + d +
                           "/key/key.p12' HALVORN_SIGN_PASSWORD_FILE='" + d + "/key/password' '" +
                           source + "/scripts/sign' ";
  ASSERT_EQ(Sh(d, "'" + source + "/tests/supply/make_signing_key.sh' key"), "");
  ASSERT_EQ(Sh(d, "mkdir pkg && cp '" + WinBuildDir() + "/halvorn-pm.exe' '" + WinBuildDir() +
                      "/halvorn-pmctl.exe' pkg/"),
            "");
  ASSERT_EQ(Sh(d, sign + "pkg/halvorn-pm.exe pkg/halvorn-pmctl.exe"), "");
  ASSERT_EQ(Sh(d, "'" + source + "/scripts/build-msi' pkg --version 1.0.0 --output halvorn-pm.msi"),
            "");
  ASSERT_EQ(Sh(d, sign + "halvorn-pm.msi"), "");
  const std::string package = WinPath(d + "/halvorn-pm.msi");
  const std::string root = WinPath(d + "/key/root.pem");

  SetAllowUnsignedInstallers(false);
  RunWine("reg", {"delete", kPolicyKey, "/v", "InstallerPublishers", "/f"});
  WineFakes fakes({"msiexec.exe"});
  const std::map<std::string, std::string> env = {{"WINEDLLOVERRIDES", fakes.DllOverrides()},
                                                  {"HALVORN_FAKE_DIR", fakes.win_dir()}};
  pb::InstallCiscoSecureClientRequest req;
  req.set_msi_file(package);
  pb::InstallCiscoSecureClientResponse resp;
  // A helper per step: Wine's chain engine keeps the root store it first read.
  {
    WineHelper helper(env);
    ASSERT_EQ(helper.error(), "");
    const auto st = helper.NewStub()->InstallCiscoSecureClient(Ctx(300).get(), req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << st.error_message();
    EXPECT_NE(st.error_message().find("package not trusted: " + package + ": untrusted root"),
              std::string::npos)
        << st.error_message();
    EXPECT_TRUE(fakes.Calls().empty());
  }

  std::string added;
  RunWine(WinBuildDir() + "/root_store.exe", {"add", root}, &added);
  ASSERT_EQ(added.substr(0, 2), "ok") << added;
  grpc::Status st;
  {
    WineHelper helper(env);
    EXPECT_EQ(helper.error(), "");
    if (helper.error().empty()) {
      st = helper.NewStub()->InstallCiscoSecureClient(Ctx(300).get(), req, &resp);
    }
  }
  std::string removed;
  RunWine(WinBuildDir() + "/root_store.exe", {"remove", root}, &removed);
  EXPECT_EQ(removed.substr(0, 2), "ok") << removed;
  EXPECT_TRUE(st.ok()) << st.error_message();
  const auto calls = fakes.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "msiexec");
  // The helper's private copy of the package it checked, not the caller's path; never a restart,
  // and a verbose log in the helper's log folder.
  ASSERT_EQ(calls[0].args.size(), 6u);
  EXPECT_EQ(calls[0].args[0], "/i");
  EXPECT_TRUE(std::regex_match(calls[0].args[1], std::regex(kPinnedCopyRegex))) << calls[0].args[1];
  EXPECT_EQ(calls[0].args[2], "/qn");
  EXPECT_EQ(calls[0].args[3], "/norestart");
  EXPECT_EQ(calls[0].args[4], "/l*v");
  EXPECT_TRUE(std::regex_search(
      calls[0].args[5], std::regex(R"(\\logs\\msiexec-InstallCiscoSecureClient-[^\\]+\.log$)")))
      << calls[0].args[5];
}

}  // namespace
}  // namespace halvorn::testing
