// Tools that read a caller's file by name (PowerShell, netsh) are handed a private copy of the
// bytes the call checked, never the caller's path: what they read is what the caller could read,
// whatever happens to the caller's folders meanwhile. Copies are bounded and go with the call.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "handler_fixture.h"

namespace halvorn::testing {
namespace {

namespace pb = ::halvorn::pm::windows::v1;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr char kCopyRegex[] = R"(C:\\ProgramData\\halvorn-pm\\copies\\[0-9a-f]{32})";

// What a tool read: the Windows path it was handed and the bytes it found there.
struct Read {
  std::string path, bytes;
};

// Fakes of PowerShell and netsh that read the file they are handed (PowerShell: by the
// environment variable of its command; netsh: by its "filename=" argument), through the drive
// mapping, and record what they read, one record file per run in `records`.
class ReadingTools {
 public:
  explicit ReadingTools(const std::string& bin_dir) {
    const std::string common =
        "#!/bin/sh\n"
        "native() { d=$(printf %s \"$1\" | cut -c1 | tr A-Z a-z); "
        "r=$(printf %s \"$1\" | cut -c3- | tr '\\\\' /); printf %s \"$HALVORN_PREFIX/drive_$d$r\"; "
        "}\n"
        "record() { n=$(ls '" +
        records_.path() + "' | grep -c 'path$'); printf %s \"$1\" > '" + records_.path() +
        "'/$n.path; cat \"$(native \"$1\")\" > '" + records_.path() + "'/$n.bytes; }\n";
    WriteFile(bin_dir + "/powershell.exe",
              common +
                  "f=\"${HALVORN_PM_ARG_CERT_FILE:-$HALVORN_PM_ARG_PFX_FILE}\"\n"
                  "[ -n \"$f\" ] && record \"$f\"\nexit 0\n",
              0755);
    WriteFile(bin_dir + "/netsh",
              common +
                  "for a in \"$@\"; do case \"$a\" in filename=*) record \"${a#filename=}\";; "
                  "esac; done\nexit 0\n",
              0755);
  }

  std::vector<Read> Reads() const {
    std::vector<Read> out;
    for (size_t n = 0;; ++n) {
      const std::string base = records_.path() + "/" + std::to_string(n);
      if (!std::filesystem::exists(base + ".path")) return out;
      out.push_back({Slurp(base + ".path"), Slurp(base + ".bytes")});
    }
  }

 private:
  static std::string Slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  TempDir records_;
};

class ToolCopyTest : public HandlerTest {
 protected:
  bool CopiesGone() const {
    const auto dir = platform::NativePath("C:\\ProgramData\\halvorn-pm\\copies");
    return !std::filesystem::exists(dir) || std::filesystem::is_empty(dir);
  }
  grpc::Status ImportRoots(const std::string& root, const std::string& inter) {
    pb::ImportRootCertificatesRequest req;
    req.set_root_cert_file(root);
    req.set_intermediate_cert_file(inter);
    pb::ImportRootCertificatesResponse resp;
    return handler_.ImportRootCertificates(ctx_, req, &resp);
  }
  grpc::Status ImportPfx(const std::string& pfx) {
    pb::ImportMachineCertificateRequest req;
    req.set_pfx_file(pfx);
    req.set_password("pw");
    pb::ImportMachineCertificateResponse resp;
    return handler_.ImportMachineCertificate(ctx_, req, &resp);
  }
  grpc::Status InstallLan(const std::string& profile, const std::string& eap) {
    pb::InstallLanProfileRequest req;
    req.set_profile_file(profile);
    req.set_eapuserdata_file(eap);
    pb::InstallLanProfileResponse resp;
    return handler_.InstallLanProfile(ctx_, req, &resp);
  }
};

TEST_F(ToolCopyTest, EveryToolReadsAPrivateCopyOfTheCallersBytesWhichGoesWithTheCall) {
  ReadingTools tools(fakes_.bin_dir());
  // "[" and "]" are wildcards to PowerShell's -FilePath: "[r]oot.cer" would match "root.cer".
  MakeFile("C:\\certs\\root.cer", "another file");
  // A root certificate file must hold certificates: the import records them first.
  const std::string root_bytes = ReadFile(TestPackages::Get().root_pem);
  const std::string root = MakeFile("C:\\certs\\[r]oot.cer", root_bytes);
  const std::string inter = MakeFile("C:\\certs\\inter.cer", "intermediate bytes");
  const std::string pfx = MakeFile("C:\\certs\\machine.pfx", "key bytes");
  const std::string profile = MakeFile("C:\\net\\wired.xml", "profile bytes");
  const std::string eap = MakeFile("C:\\net\\eap.xml", "eap bytes");

  ASSERT_TRUE(ImportRoots(root, inter).ok());
  ASSERT_TRUE(ImportPfx(pfx).ok());
  ASSERT_TRUE(InstallLan(profile, eap).ok());

  const auto reads = tools.Reads();
  ASSERT_EQ(reads.size(), 5u);
  const std::string want[] = {root_bytes, "intermediate bytes", "key bytes", "profile bytes",
                              "eap bytes"};
  for (size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_THAT(reads[i].path, MatchesRegex(kCopyRegex));
    EXPECT_EQ(reads[i].bytes, want[i]);
  }
  EXPECT_TRUE(CopiesGone());
  // The caller's PKCS #12 file is deleted after the import, as before.
  EXPECT_FALSE(Exists(platform::NativePath(pfx)));
}

TEST_F(ToolCopyTest, CopiesGoWhenTheToolFailsToo) {
  fakes_.Add("powershell.exe", FakeTools::Behaviour().Exit(1));
  fakes_.Add("netsh", FakeTools::Behaviour().Exit(1));
  const std::string cert = MakeFile("C:\\certs\\root.cer");
  const std::string pfx = MakeFile("C:\\certs\\machine.pfx");
  const std::string profile = MakeFile("C:\\net\\wired.xml");
  EXPECT_EQ(ImportRoots(cert, cert).error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(ImportPfx(pfx).error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(InstallLan(profile, "").error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(CopiesGone());
  EXPECT_TRUE(Exists(platform::NativePath(pfx)));  // a failed import keeps the file
}

// A tool's complaint about its copy names the caller's file.
TEST_F(ToolCopyTest, ToolOutputNamesTheCallersPathNotTheCopys) {
  const std::string script =
      "#!/bin/sh\nprintf 'cannot import %s\\n' \"$HALVORN_PM_ARG_CERT_FILE\"\nexit 1\n";
  WriteFile(fakes_.bin_dir() + "/powershell.exe", script, 0755);
  const std::string cert = MakeFile("C:\\certs\\root.cer", ReadFile(TestPackages::Get().root_pem));
  const auto st = ImportRoots(cert, cert);
  EXPECT_EQ(st.error_message(),
            "import root certificate: exit status 1 \u2014 cannot import C:\\certs\\root.cer");
  EXPECT_THAT(st.error_message(), Not(HasSubstr("ProgramData")));
}

TEST_F(ToolCopyTest, FilesOverTheBoundAreRefusedByField) {
  fakes_.Add("powershell.exe");
  fakes_.Add("netsh");
  const std::string small = MakeFile("C:\\certs\\small.xml");
  const std::string big = MakeFile("C:\\certs\\big.bin");
  // Exactly the bound is taken; one byte more is not.
  std::filesystem::resize_file(platform::NativePath(big), 16u << 20);
  const std::string root = MakeFile("C:\\certs\\root.cer", ReadFile(TestPackages::Get().root_pem));
  EXPECT_TRUE(ImportRoots(root, big).ok());
  std::filesystem::resize_file(platform::NativePath(big), (16u << 20) + 1);
  const struct {
    const char* field;
    std::function<grpc::Status()> call;
  } cases[] = {
      {"root_cert_file", [&] { return ImportRoots(big, small); }},
      {"intermediate_cert_file", [&] { return ImportRoots(small, big); }},
      {"pfx_file", [&] { return ImportPfx(big); }},
      {"profile_file", [&] { return InstallLan(big, ""); }},
      {"eapuserdata_file", [&] { return InstallLan(small, big); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const auto st = c.call();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), std::string(c.field) + " is too large");
  }
  EXPECT_EQ(fakes_.CallCount("powershell.exe"), 2u);  // the call at the bound alone
  EXPECT_EQ(fakes_.CallCount("netsh"), 0u);
  EXPECT_TRUE(Exists(platform::NativePath(big)));
  EXPECT_TRUE(CopiesGone());
}

// Bytes this process has read so far, as the kernel counts them.
uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST_F(ToolCopyTest, PackageOverFourGibibytesIsRefusedUnread) {
  fakes_.Add("msiexec.exe");
  const std::string msi = MakeFile("C:\\pkgs\\big.msi");
  std::filesystem::resize_file(platform::NativePath(msi), uint64_t{5} << 30);  // sparse
  pb::InstallNessusAgentRequest req;
  req.set_msi_file(msi);
  pb::InstallNessusAgentResponse resp;
  const uint64_t before = BytesRead();
  const auto st = handler_.InstallNessusAgent(ctx_, req, &resp);
  const uint64_t read = BytesRead() - before;
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(),
            "nessus install failed: package not trusted: C:\\pkgs\\big.msi: too large");
  EXPECT_LT(read, uint64_t{64} << 20);
  EXPECT_EQ(fakes_.CallCount("msiexec.exe"), 0u);
  const auto packages = platform::NativePath("C:\\ProgramData\\halvorn-pm\\packages");
  EXPECT_TRUE(!std::filesystem::exists(packages) || std::filesystem::is_empty(packages));
}

// Opens take the caller from the call; a call that has none opens nothing with the service's
// rights instead.
TEST_F(ToolCopyTest, CallWithoutCallerOpensNothing) {
  fakes_.Add("powershell.exe");
  const std::string cert = MakeFile("C:\\certs\\root.cer");
  rpc::CallContext bare(nullptr);
  pb::ImportRootCertificatesRequest req;
  req.set_root_cert_file(cert);
  req.set_intermediate_cert_file(cert);
  pb::ImportRootCertificatesResponse resp;
  const auto st = handler_.ImportRootCertificates(bare, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "connection not accepted");
  EXPECT_EQ(fakes_.CallCount("powershell.exe"), 0u);
}

}  // namespace
}  // namespace halvorn::testing
