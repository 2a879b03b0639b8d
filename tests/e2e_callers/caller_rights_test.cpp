// Calls from another local user, through the real binary: the call log names that user, and a
// file the user could not read is, to them, no file at all. The client is this test program run
// again as uid 65534 (a fresh process: gRPC does not survive a fork).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "platform/files/paths.h"
#include "support/fake_tools.h"
#include "support/helper_process.h"
#include "support/signed_msi.h"

namespace halvorn::testing {
namespace {

namespace pb = ::halvorn::pm::windows::v1;
using ::testing::HasSubstr;
constexpr uid_t kNobody = 65534;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Client mode: one call on $CALLER_ADDR, answered on standard output as "code=<n>
// message=<text>". $CALLER_METHOD "lan": InstallLanProfile of $CALLER_PROFILE with the user
// data $CALLER_FILE; "pfx": ImportMachineCertificate of $CALLER_FILE; "install":
// InstallNessusAgent of the package $CALLER_FILE; otherwise
// ImportRootCertificates with both files set to $CALLER_FILE.
TEST(CallerClient, DISABLED_Call) {
  const std::string addr = Env("CALLER_ADDR");
  const std::string file = Env("CALLER_FILE");
  ASSERT_FALSE(addr.empty() || file.empty());
  auto stub = pb::WindowsPrivilegedHelperService::NewStub(
      grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::Status st;
  if (Env("CALLER_METHOD") == "install") {
    pb::InstallNessusAgentRequest req;
    req.set_msi_file(file);
    pb::InstallNessusAgentResponse resp;
    st = stub->InstallNessusAgent(&cc, req, &resp);
  } else if (Env("CALLER_METHOD") == "lan") {
    pb::InstallLanProfileRequest req;
    req.set_profile_file(Env("CALLER_PROFILE"));
    req.set_eapuserdata_file(file);
    pb::InstallLanProfileResponse resp;
    st = stub->InstallLanProfile(&cc, req, &resp);
  } else if (Env("CALLER_METHOD") == "pfx") {
    pb::ImportMachineCertificateRequest req;
    req.set_pfx_file(file);
    pb::ImportMachineCertificateResponse resp;
    st = stub->ImportMachineCertificate(&cc, req, &resp);
  } else {
    pb::ImportRootCertificatesRequest req;
    req.set_root_cert_file(file);
    req.set_intermediate_cert_file(file);
    pb::ImportRootCertificatesResponse resp;
    st = stub->ImportRootCertificates(&cc, req, &resp);
  }
  std::cout << "code=" << st.error_code() << " message=" << st.error_message() << "\n";
}

constexpr char kNotRun[] = "client could not be started";

// Runs the client mode of `client` (a copy of this program) as `uid` with the CALLER_*
// variables `env`; answers what it printed.
std::string CallAs(const std::string& client, uid_t uid,
                   const std::map<std::string, std::string>& env) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const char* argv[] = {"client", "--gtest_also_run_disabled_tests",
                          "--gtest_filter=CallerClient.DISABLED_Call", nullptr};
    ::execv(client.c_str(), const_cast<char* const*>(argv));
    ::_exit(3);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return kNotRun;
  const auto at = text.find("code=");
  return at == std::string::npos ? text : text.substr(at, text.find('\n', at) - at);
}

// A machine prefix any user may enter, with a root-only file and a file anyone may read in each
// of C:\secret and C:\pub, recording fakes of the tools, and a copy of this program any user may
// run (the build folder may not be reachable).
class CallerRights : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    ASSERT_EQ(::chmod(prefix_.path().c_str(), 0755), 0);
    for (const auto* name : {"root.cer", "profile.xml", "eap.xml"}) {
      Place("C:\\secret\\" + std::string(name), 0600);
      Place("C:\\pub\\" + std::string(name), 0644);
    }
    client_ = prefix_ / "client";
    std::filesystem::copy_file("/proc/self/exe", client_);
    ASSERT_EQ(::chmod(client_.c_str(), 0755), 0);
    fakes_.Add("powershell.exe");
    fakes_.Add("netsh");
    helper_ = std::make_unique<HelperProcess>(
        HelperProcess::Options{.args = {"-log-level=debug"},
                               .env = {{"PATH", fakes_.SearchPath()}},
                               .prefix = prefix_.path()});
  }

  void Place(const std::string& path, int mode, const std::string& content = "content") {
    const std::filesystem::path native = platform::NativePath(path);
    std::filesystem::create_directories(native.parent_path());
    // A root file must hold a certificate: the helper records it before the import.
    const bool cert = native.extension() == ".cer" && content == "content";
    WriteFile(native, cert ? ReadFile(TestPackages::Get().root_pem) : content, mode);
    ::chmod(native.parent_path().c_str(), 0755);
    ::chmod(native.parent_path().parent_path().c_str(), 0755);
  }

  std::string Call(uid_t uid, std::map<std::string, std::string> env) {
    env["CALLER_ADDR"] = helper_->tcp_addr();
    return CallAs(client_, uid, env);
  }

  TempDir prefix_;
  ScopedEnv prefix_env_{"HALVORN_PREFIX", prefix_.path()};
  FakeTools fakes_;
  std::string client_;
  std::unique_ptr<HelperProcess> helper_;
};

TEST_F(CallerRights, AnotherUserReachesOnlyWhatTheyCouldReadThemselves) {
  const std::string secret = "C:\\secret\\root.cer";
  const std::string refused = Call(kNobody, {{"CALLER_FILE", secret}});
  if (refused == kNotRun) GTEST_SKIP() << "no folder here lets another user run a program";
  EXPECT_EQ(refused, "code=5 message=certificate file not found at " + secret);
  EXPECT_EQ(fakes_.CallCount("powershell.exe"), 0u);
  EXPECT_EQ(Call(kNobody, {{"CALLER_FILE", "C:\\pub\\root.cer"}}), "code=0 message=");
  EXPECT_EQ(fakes_.CallCount("powershell.exe"), 2u);
  // Root is not restricted.
  EXPECT_EQ(Call(0, {{"CALLER_FILE", secret}}), "code=0 message=");
  // Every call names its caller.
  EXPECT_THAT(helper_->Stderr(), HasSubstr("caller=\"nobody(65534) pid="));
  EXPECT_THAT(helper_->Stderr(), HasSubstr("caller=\"root(0) pid="));
}

// The pipe endpoint's socket is its owner's alone: another user cannot even connect, root can.
TEST_F(CallerRights, OnlyTheOwnerReachesThePipeSocket) {
  const std::map<std::string, std::string> env = {{"CALLER_ADDR", "unix:" + helper_->pipe_socket()},
                                                  {"CALLER_FILE", "C:\\pub\\root.cer"}};
  const std::string refused = CallAs(client_, kNobody, env);
  if (refused == kNotRun) GTEST_SKIP() << "no folder here lets another user run a program";
  EXPECT_THAT(refused, ::testing::StartsWith("code=14 "));  // UNAVAILABLE: no connection
  EXPECT_EQ(CallAs(client_, 0, env), "code=0 message=");
  EXPECT_EQ(fakes_.CallCount("powershell.exe"), 2u);  // root's call alone ran its tool
}

// Both files of a wired profile: one the caller may not read is not found, like one that is not
// there at all, and netsh runs for neither; each is checked before any netsh runs.
TEST_F(CallerRights, WiredProfileFilesAreOpenedAsTheCaller) {
  struct Case {
    const char* what;
    uid_t uid;
    std::string profile, eap, want;
    size_t netsh_runs;  // no interfaces: clear all, add, user data
  };
  const Case cases[] = {
      {"user data the caller may not read", kNobody, "C:\\pub\\profile.xml", "C:\\secret\\eap.xml",
       "code=5 message=eapuserdata file not found at C:\\secret\\eap.xml", 0},
      {"user data that is not there", kNobody, "C:\\pub\\profile.xml", "C:\\pub\\gone.xml",
       "code=5 message=eapuserdata file not found at C:\\pub\\gone.xml", 0},
      {"profile the caller may not read", kNobody, "C:\\secret\\profile.xml", "C:\\pub\\eap.xml",
       "code=5 message=profile file not found at C:\\secret\\profile.xml", 0},
      {"both readable", kNobody, "C:\\pub\\profile.xml", "C:\\pub\\eap.xml", "code=0 message=", 3},
      {"root is not restricted", 0, "C:\\secret\\profile.xml", "C:\\secret\\eap.xml",
       "code=0 message=", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = fakes_.CallCount("netsh");
    const std::string got = Call(
        c.uid, {{"CALLER_METHOD", "lan"}, {"CALLER_PROFILE", c.profile}, {"CALLER_FILE", c.eap}});
    if (got == kNotRun) GTEST_SKIP() << "no folder here lets another user run a program";
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(fakes_.CallCount("netsh") - before, c.netsh_runs);
  }
}

// The caller's folder swapped for a link to a root-only folder while the tool runs (the fake tool
// itself makes the swap, as the caller could at that moment): the tool, running as root, must
// still read the bytes the caller could read, never the root-only file the link leads to.
TEST_F(CallerRights, ToolReadsTheCallersBytesThoughTheFolderBecameALink) {
  const std::string drive = prefix_.path() + "/drive_c";
  Place("C:\\secret\\mine\\root.cer", 0600, "secret bytes");
  Place("C:\\users\\nobody\\mine\\root.cer", 0644);  // a certificate: the import records it
  ASSERT_EQ(::chown((drive + "/users/nobody").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((drive + "/users/nobody/mine").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod((drive + "/secret").c_str(), 0700), 0);
  const std::string record = prefix_.path() + "/read";
  // Maps the Windows path it was handed into the prefix, swaps once, then records what it reads.
  WriteFile(fakes_.bin_dir() + "/powershell.exe",
            "#!/bin/sh\n"
            "f=$(printf %s \"$HALVORN_PM_ARG_CERT_FILE\" | cut -c3- | tr '\\\\' /)\n"
            "if [ ! -e '" +
                drive +
                "/users/nobody/old' ]; then\n"
                "  mv '" +
                drive + "/users/nobody/mine' '" + drive +
                "/users/nobody/old'\n"
                "  ln -s '" +
                drive + "/secret/mine' '" + drive +
                "/users/nobody/mine'\n"
                "fi\n"
                "cat '" +
                drive + "'\"$f\" >> '" + record + "'\n",
            0755);
  const std::string got = Call(kNobody, {{"CALLER_FILE", "C:\\users\\nobody\\mine\\root.cer"}});
  if (got == kNotRun) GTEST_SKIP() << "no folder here lets another user run a program";
  EXPECT_EQ(got, "code=0 message=");
  std::ifstream in(record);
  const std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string caller_bytes = ReadFile(TestPackages::Get().root_pem);
  EXPECT_EQ(read, caller_bytes + caller_bytes);  // the root, then the intermediate
}

// A PKCS #12 file is deleted after its import only if the caller may delete it: one in a folder
// of root's, which the caller may read but not change, stays; one in the caller's own folder goes.
TEST_F(CallerRights, PfxIsDeletedOnlyWithTheCallersRightToDeleteIt) {
  fakes_.Add("powershell.exe");
  Place("C:\\pub\\machine.pfx", 0644);
  Place("C:\\users\\nobody\\machine.pfx", 0644);
  const std::string own = prefix_.path() + "/drive_c/users/nobody";
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  const std::string got =
      Call(kNobody, {{"CALLER_METHOD", "pfx"}, {"CALLER_FILE", "C:\\pub\\machine.pfx"}});
  if (got == kNotRun) GTEST_SKIP() << "no folder here lets another user run a program";
  EXPECT_EQ(got, "code=0 message=");
  EXPECT_EQ(fakes_.CallCount("powershell.exe"), 1u);  // imported all the same
  EXPECT_TRUE(std::filesystem::exists(platform::NativePath("C:\\pub\\machine.pfx")));
  EXPECT_EQ(
      Call(kNobody, {{"CALLER_METHOD", "pfx"}, {"CALLER_FILE", "C:\\users\\nobody\\machine.pfx"}}),
      "code=0 message=");
  EXPECT_FALSE(std::filesystem::exists(own + "/machine.pfx"));
}

// The installer path walked as an attacker would: another user imports a root of their own
// through the helper (PowerShell adds it to the machine's roots, as on Windows), signs a package
// under it, and asks for the install. The package is refused and msiexec never runs, whatever the
// publisher list says; only a thumbprint the organisation pinned admits it.
class ImportedRoots : public CallerRights {
 protected:
  void SetUp() override {
    CallerRights::SetUp();
    if (IsSkipped()) return;
    fakes_.Add("powershell.exe", RootStorePowerShell());
    fakes_.Add("msiexec.exe");
    TrustTestRoot(prefix_.path());  // the organisation's root, there before
    PlaceFrom(TestPackages::Get().signed_msi, "C:\\pub\\good.msi");
    PlaceFrom(attacker_.root_pem, "C:\\pub\\evil-root.cer");
    PlaceFrom(attacker_.signed_msi, "C:\\pub\\evil.msi");
  }

  void PlaceFrom(const std::string& native, const std::string& path) {
    PlacePackage(native, path);
    ::chmod(platform::NativePath(path).c_str(), 0644);
  }

  // The helper again, with this InstallerPublishers list (REG_MULTI_SZ lines).
  void Restart(const std::vector<std::string>& publishers) {
    helper_.reset();
    std::string value = "REG_MULTI_SZ\n";
    for (const auto& p : publishers) value += p + "\n";
    WriteFile(prefix_ / "registry/HKEY_LOCAL_MACHINE/SOFTWARE/Policies/halvorn/InstallerPublishers",
              value);
    helper_ = std::make_unique<HelperProcess>(
        HelperProcess::Options{.args = {"-log-level=debug"},
                               .env = {{"PATH", fakes_.SearchPath()}},
                               .prefix = prefix_.path()});
  }

  std::string Install(const std::string& path) {
    return Call(kNobody, {{"CALLER_METHOD", "install"}, {"CALLER_FILE", path}});
  }

  std::string Refusal() const {
    return "code=7 message=nessus install failed: package not trusted: C:\\pub\\evil.msi: root " +
           attacker_.root_thumbprint + " was imported through this service";
  }

  const TestChain& attacker_ = TestChain::Get("attacker");
};

TEST_F(ImportedRoots, PackageUnderARootImportedThroughTheHelperIsRefused) {
  const std::string imported = Call(kNobody, {{"CALLER_FILE", "C:\\pub\\evil-root.cer"}});
  if (imported == kNotRun) GTEST_SKIP() << "no folder here lets another user run a program";
  ASSERT_EQ(imported, "code=0 message=");
  // The import really made the attacker's root a trusted one.
  ASSERT_THAT(ReadFile(prefix_ / "trust/roots.pem"), HasSubstr(ReadFile(attacker_.root_pem)));

  EXPECT_EQ(Install("C:\\pub\\evil.msi"), Refusal());
  EXPECT_EQ(fakes_.CallCount("msiexec.exe"), 0u);
  // A package under the root that was trusted before still installs, even once that root too
  // has been imported again through the helper.
  EXPECT_EQ(Install("C:\\pub\\good.msi"), "code=0 message=");
  EXPECT_EQ(Call(kNobody, {{"CALLER_FILE", "C:\\pub\\root.cer"}}), "code=0 message=");
  EXPECT_EQ(Install("C:\\pub\\good.msi"), "code=0 message=");
  EXPECT_EQ(fakes_.CallCount("msiexec.exe"), 2u);

  // The signer's name in the publisher list changes nothing.
  Restart({"Halvorn Test Publisher"});
  EXPECT_EQ(Install("C:\\pub\\evil.msi"), Refusal());
  EXPECT_EQ(fakes_.CallCount("msiexec.exe"), 2u);
}

// Thumbprint entries pin a certificate of the chain: leaf or CA, in any spacing and letter case;
// pinned, even a root imported through the helper is the organisation's. A thumbprint of no
// certificate of the chain admits nothing.
TEST_F(ImportedRoots, PinnedThumbprintsAdmit) {
  const std::string imported = Call(kNobody, {{"CALLER_FILE", "C:\\pub\\evil-root.cer"}});
  if (imported == kNotRun) GTEST_SKIP() << "no folder here lets another user run a program";
  ASSERT_EQ(imported, "code=0 message=");
  const auto spaced = [](const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) out += " " + hex.substr(i, 2);
    return out + "\t";
  };
  const auto lower = [](std::string hex) {
    for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
  };
  const std::string other = TestChain::Get("bystander").leaf_thumbprint;
  const struct {
    const char* what;
    std::vector<std::string> publishers;
    std::string want;
  } cases[] = {
      {"leaf, lower case", {"Tenable, Inc.", lower(attacker_.leaf_thumbprint)}, "code=0 message="},
      {"CA, spaced", {spaced(attacker_.ca_thumbprint)}, "code=0 message="},
      {"the imported root itself", {attacker_.root_thumbprint}, "code=0 message="},
      {"another certificate's", {other, "Halvorn Test Publisher"}, Refusal()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Restart(c.publishers);
    const size_t before = fakes_.CallCount("msiexec.exe");
    EXPECT_EQ(Install("C:\\pub\\evil.msi"), c.want);
    EXPECT_EQ(fakes_.CallCount("msiexec.exe") - before, c.want == "code=0 message=" ? 1u : 0u);
  }
  // Pinned thumbprints alone: the trusted package whose chain none of them names is refused.
  Restart({attacker_.ca_thumbprint});
  EXPECT_EQ(Install("C:\\pub\\good.msi"),
            "code=7 message=nessus install failed: package not trusted: C:\\pub\\good.msi: "
            "publisher \"Halvorn Test Publisher\" not allowed");
}

}  // namespace
}  // namespace halvorn::testing
