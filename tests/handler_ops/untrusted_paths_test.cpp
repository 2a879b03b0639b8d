// What a local user can put in front of the helper: request paths of every form, and folders,
// links and files planted where the helper reads and writes on its own account.
#include <google/protobuf/stubs/strutil.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ops_fixture.h"
#include "support/call_text.h"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;
namespace pb = ::halvorn::pm::windows::v1;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kProfileDir[] = "C:\\ProgramData\\Cisco\\Cisco Secure Client\\VPN\\Profile";
constexpr char kUuidPath[] = "C:\\ProgramData\\Tenable\\Nessus Agent\\nessus\\uuid";
constexpr uid_t kNobody = 65534;

class UntrustedPathsTest : public OpsTest {
 protected:
  grpc::Status InstallProfile(const std::string& tungroup, const std::string& content) {
    pb::InstallVpnProfileRequest req;
    req.mutable_profile()->set_tungroup(tungroup);
    req.mutable_profile()->set_content(content);
    pb::InstallVpnProfileResponse resp;
    return handler_.InstallVpnProfile(ctx_, req, &resp);
  }
  grpc::Status Uuid(pb::GetNessusAgentUuidResponse* resp) {
    return handler_.GetNessusAgentUuid(ctx_, {}, resp);
  }
  grpc::Status ImportPfx(const std::string& path) {
    pb::ImportMachineCertificateRequest req;
    req.set_pfx_file(path);
    req.set_password("pw");
    pb::ImportMachineCertificateResponse resp;
    return handler_.ImportMachineCertificate(ctx_, req, &resp);
  }
  size_t ToolRuns() const {
    size_t n = 0;
    for (const char* tool :
         {"netsh", "net", "sc", "schtasks", "icacls", "msiexec.exe", "powershell.exe"}) {
      n += fakes_.CallCount(tool);
    }
    return n;
  }
  // A file outside the machine prefix's drives that no request may reach.
  std::string Victim(const std::string& content = "precious") {
    const std::string victim = prefix_ / "victim";
    WriteFile(victim, content);
    return victim;
  }

  ScopedEnv programdata_{"PROGRAMDATA", std::nullopt};
};

TEST_F(UntrustedPathsTest, RequestPathsMustBeAbsoluteLocalDrivePaths) {
  const std::string victim = Victim();
  const std::vector<std::string> refused = {
      "\\\\attacker\\share\\x.cer",
      "//attacker/share/x.cer",
      "\\\\attacker@SSL\\DavWWWRoot\\x.cer",
      "\\\\?\\C:\\x.cer",
      "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\x.cer",
      "\\\\.\\pipe\\x",
      "\\??\\C:\\x.cer",
      "C:x.cer",
      "x.cer",
      "..\\x.cer",
      "\\x.cer",
      victim,
      "/etc/passwd",
      std::string("C:\\a\0b.cer", 10),
      "C:\\a\x01"
      "b.cer",
      "C:\\x\\nul.msi",  // device names: Windows opens the device, in any folder
      "C:\\a\\..\\COM1",
      "C:\\x\\CONOUT$ .txt",
      "C:\\a<b.cer",
      "C:\\a>b.cer",
      "C:\\a|b.cer",
      "C:\\a\"b.cer",
      "C:\\a?.cer",
      "C:\\a*.cer",
      "C:\\x.cer:stream",
      "1:\\x.cer",
  };
  Place("C:\\ok");
  // Each method with a field that takes a path, the field's value `$`: the path under test.
  const struct {
    std::string method, request;
  } methods[] = {
      {"ImportRootCertificates", R"(root_cert_file: $ intermediate_cert_file: "C:\\ok")"},
      {"ImportRootCertificates", R"(root_cert_file: "C:\\ok" intermediate_cert_file: $)"},
      {"ImportMachineCertificate", R"(pfx_file: $ password: "pw")"},
      {"InstallNessusAgent", "msi_file: $"},
      {"InstallSamAgent", R"(msi_file: $ org_unit: "OU")"},
      {"InstallCiscoSecureClient", "msi_file: $"},
      {"InstallLanProfile", "profile_file: $"},
      {"InstallLanProfile", R"(profile_file: "C:\\ok" eapuserdata_file: $)"},
  };
  const auto field = [](const std::string& request) {
    const std::string before = request.substr(0, request.find(": $"));
    return before.substr(before.rfind(' ') + 1);
  };
  const auto call = [&](const auto& m, const std::string& path) {
    std::string request = m.request;
    request.replace(request.find('$'), 1, "\"" + google::protobuf::CEscape(path) + "\"");
    return CallText(handler_, ctx_, m.method, request);
  };
  for (const auto& m : methods) {
    for (const auto& path : refused) {
      SCOPED_TRACE(m.method + " " + m.request + " with " + path);
      const auto st = call(m, path);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(st.error_message(), field(m.request) + " must be an absolute local path");
    }
  }
  EXPECT_EQ(ToolRuns(), 0u);
  EXPECT_EQ(ReadFile(victim), "precious");
  // Both separators and any drive letter make a local drive path.
  for (const auto& m : methods) {
    for (const std::string path : {"C:/absent/x.cer", "z:\\absent\\x.cer"}) {
      SCOPED_TRACE(m.method + " " + m.request + " with " + path);
      EXPECT_NE(call(m, path).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    }
  }
}

TEST_F(UntrustedPathsTest, ProfileFolderBehindALinkIsRefused) {
  // A user made C:\ProgramData\Cisco a link before the VPN client was installed.
  const std::string elsewhere = prefix_ / "elsewhere";
  fs::create_directories(elsewhere + "/Cisco Secure Client/VPN/Profile");
  WriteFile(elsewhere + "/Cisco Secure Client/VPN/Profile/Staff.xml", "theirs");
  fs::create_directories(Native("C:\\ProgramData"));
  fs::create_directory_symlink(elsewhere, Native("C:\\ProgramData\\Cisco"));

  const auto st = InstallProfile("Staff", "<mine/>");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(),
            "create profile dir: untrusted folder C:\\ProgramData\\Cisco: is a link");
  EXPECT_EQ(ReadFile(elsewhere + "/Cisco Secure Client/VPN/Profile/Staff.xml"), "theirs");
  EXPECT_THAT(Runs("icacls"), IsEmpty());
}

TEST_F(UntrustedPathsTest, FoldersOwnedByAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  const std::string vpn = "C:\\ProgramData\\Cisco\\Cisco Secure Client\\VPN";
  fs::create_directories(Native(vpn));
  ASSERT_EQ(::chown(Native(vpn).c_str(), kNobody, kNobody), 0);

  auto st = InstallProfile("Staff", "<mine/>");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "create profile dir: untrusted folder " + vpn + ": owned by uid " +
                                    std::to_string(kNobody));
  EXPECT_FALSE(fs::exists(Native(kProfileDir)));

  // The Nessus data folder likewise: its owner could swap the file at any time.
  const std::string tenable = Native("C:\\ProgramData\\Tenable");
  WriteFile(Native(kUuidPath), "0d2b5b6a-1c3e-4f5a-9b8c-7d6e5f4a3b2c");
  ASSERT_EQ(::chown(tenable.c_str(), kNobody, kNobody), 0);
  pb::GetNessusAgentUuidResponse resp;
  st = Uuid(&resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(),
            "read nessus agent uuid: untrusted folder C:\\ProgramData\\Tenable: owned by uid " +
                std::to_string(kNobody));
  EXPECT_EQ(resp.uuid(), "");
}

TEST_F(UntrustedPathsTest, CreatedProfileFoldersAreOursWhateverTheUmask) {
  // The folders made here must not let other users add profiles for the VPN client to load.
  const mode_t old_mask = ::umask(0);
  const auto st = InstallProfile("Staff", "<p/>");
  ::umask(old_mask);
  ASSERT_TRUE(st.ok()) << st.error_message();
  for (std::string dir = kProfileDir; dir.size() > 2; dir = dir.substr(0, dir.rfind('\\'))) {
    SCOPED_TRACE(dir);
    struct stat sb {};
    ASSERT_EQ(::lstat(Native(dir).c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, 0755u);
    EXPECT_EQ(sb.st_uid, ::geteuid());
  }
}

TEST_F(UntrustedPathsTest, UuidFileIsReadOnlyAsASmallRegularFile) {
  const std::string secret = Victim("5ec2e7e5-0000-4000-8000-000000000000 root's secret");
  fs::create_directories(Native("C:\\ProgramData\\Tenable\\Nessus Agent\\nessus"));
  pb::GetNessusAgentUuidResponse resp;

  // A link at the file's name is no file: its target is never read.
  fs::create_symlink(secret, Native(kUuidPath));
  auto st = Uuid(&resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), std::string("nessus agent uuid file not found at ") + kUuidPath);
  EXPECT_EQ(resp.uuid(), "");
  fs::remove(Native(kUuidPath));

  // A link in the folder chain is refused.
  fs::rename(Native("C:\\ProgramData\\Tenable"), prefix_ / "tenable");
  fs::create_directory_symlink(prefix_ / "tenable", Native("C:\\ProgramData\\Tenable"));
  WriteFile(prefix_ / "tenable/Nessus Agent/nessus/uuid", "0d2b5b6a-1c3e-4f5a-9b8c-7d6e5f4a3b2c");
  st = Uuid(&resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(),
            "read nessus agent uuid: untrusted folder C:\\ProgramData\\Tenable: is a link");
  fs::remove(Native("C:\\ProgramData\\Tenable"));
  fs::rename(prefix_ / "tenable", Native("C:\\ProgramData\\Tenable"));

  // A huge file is not read into memory, and its content is not quoted back.
  const std::string huge(8 << 20, 'A');
  WriteFile(Native(kUuidPath), huge);
  st = Uuid(&resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(),
            std::string("read nessus agent uuid: read ") + kUuidPath + ": larger than 65536 bytes");

  // Content without an identifier is quoted only as a short prefix.
  WriteFile(Native(kUuidPath), std::string(1000, 'z'));
  st = Uuid(&resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), std::string("could not parse nessus agent uuid from ") + kUuidPath +
                                    ": \"" + std::string(64, 'z') + "\"...");

  // A FIFO at the name neither hangs the call nor counts as the file.
  fs::remove(Native(kUuidPath));
  ASSERT_EQ(::mkfifo(Native(kUuidPath).c_str(), 0600), 0);
  st = Uuid(&resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(st.error_message(), HasSubstr("not a regular file"));
}

TEST_F(UntrustedPathsTest, ImportedPfxIsDeletedThroughWhatWasOpened) {
  const std::string victim_dir = prefix_ / "victim-dir";
  fs::create_directories(victim_dir);
  WriteFile(victim_dir + "/cert.pfx", "precious");
  const std::string pfx = "C:\\Users\\alice\\cert.pfx";

  // A link at the name is no file: refused as not found, its target untouched.
  fs::create_directories(Native("C:\\Users\\alice"));
  fs::create_symlink(victim_dir + "/cert.pfx", Native(pfx));
  auto st = ImportPfx(pfx);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "pfx not found at " + pfx);
  EXPECT_EQ(Runs("powershell.exe").size(), 0u);
  fs::remove(Native(pfx));

  // While the import runs, the caller swaps the folder for a link to the victim's folder: the
  // file that was imported is deleted, the victim's file of the same name stays.
  WriteFile(Native(pfx), "key material");
  const std::string alice = Native("C:\\Users\\alice");
  const std::string moved = prefix_ / "alice-moved";
  WriteFile(fakes_.bin_dir() + "/powershell.exe",
            "#!/bin/sh\nmv '" + alice + "' '" + moved + "' && ln -s '" + victim_dir + "' '" +
                alice + "'\n",
            0755);
  st = ImportPfx(pfx);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(ReadFile(victim_dir + "/cert.pfx"), "precious");
  EXPECT_FALSE(fs::exists(moved + "/cert.pfx"));
}

}  // namespace
}  // namespace halvorn::testing
