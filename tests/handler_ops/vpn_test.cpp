/*
 * Drives the handler's VPN calls against a file tree of the test's own and fake command-line
 * tools: installing the client from an MSI, writing a connection profile, and answering the
 * WireGuard calls. The profile tests send a request through one helper, then inspect the files
 * that landed in the profile folder and the icacls runs that were recorded. They expect a fixed
 * order of steps: validation, folder creation, file write, icacls. The prefix of an error message
 * tells which of these stopped the call.
 */
#include <sys/stat.h>

#include "ops_fixture.h"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;
namespace pb = ::halvorn::pm::windows::v1;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The Windows spelling, as it appears in error messages and in the arguments of icacls; Dir()
// gives the place where the test itself finds the same folder.
constexpr char kDir[] = "C:\\ProgramData\\Cisco\\Cisco Secure Client\\VPN\\Profile";
constexpr char kMsi[] = "C:\\Packages\\cisco.msi";

class VpnTest : public OpsTest {
 protected:
  grpc::Status Install(const std::string& tungroup, const std::string& content) {
    pb::InstallVpnProfileRequest req;
    // Touching the submessage makes it present even when both strings are empty, so this helper
    // cannot produce the "profile is required" error.
    req.mutable_profile()->set_tungroup(tungroup);
    req.mutable_profile()->set_content(content);
    pb::InstallVpnProfileResponse resp;
    auto st = handler_.InstallVpnProfile(ctx_, req, &resp);
    // The status inside the response is checked only when the call succeeded; tests that expect a
    // failure look at the returned grpc::Status instead.
    if (st.ok()) {
      EXPECT_EQ(resp.status().type(), core::status::STATUS_CODE_OK);
    }
    return st;
  }
  std::string Dir() const { return Native(kDir); }
  // Every entry of the profile folder, temporary files included.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Dir())) out.push_back(e.path().filename());
    // Directory iteration has no defined order, and callers compare the result with ElementsAre,
    // which does depend on order.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(VpnTest, InstallCiscoSecureClient) {
  pb::InstallCiscoSecureClientResponse resp;
  pb::InstallCiscoSecureClientRequest req;
  auto st = handler_.InstallCiscoSecureClient(ctx_, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "msi_file is required");

  req.set_msi_file(kMsi);
  // The path is well formed but no file is there yet, so the call must stop before it starts the
  // installer.
  st = handler_.InstallCiscoSecureClient(ctx_, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), std::string("msi not found at ") + kMsi);
  EXPECT_THAT(Runs("msiexec.exe"), IsEmpty());

  PlaceSigned(kMsi);
  // Exit code 3010 must count as success although it is not zero; 1603 further down must not.
  fakes_.Add("msiexec.exe", Behaviour().Exit(3010));
  st = handler_.InstallCiscoSecureClient(ctx_, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.status().type(), core::status::STATUS_CODE_OK);
  // The package argument is matched against a pattern instead of being compared with kMsi, and the
  // log file's pattern is built from the name of the method.
  EXPECT_THAT(
      Runs("msiexec.exe"),
      ElementsAre(ElementsAre("/i", MatchesRegex(kPinnedCopyRegex), "/qn", kNoRestart, kVerboseLog,
                              MatchesRegex(InstallerLogRegex("InstallCiscoSecureClient")))));

  fakes_.Add("msiexec.exe", Behaviour().Exit(1603));
  st = handler_.InstallCiscoSecureClient(ctx_, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // The fake prints nothing, so the message ends right after the last colon and space.
  EXPECT_EQ(st.error_message(), "cisco secure client install failed: msiexec.exe exit 1603: ");
}

TEST_F(VpnTest, InstallVpnProfileValidatesInOrder) {
  pb::InstallVpnProfileResponse resp;
  // Sent without the helper, because only a request whose profile was never touched lacks the
  // submessage.
  auto st = handler_.InstallVpnProfile(ctx_, pb::InstallVpnProfileRequest(), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "profile is required");

  // Both fields are empty here, so the answer also shows that tungroup is checked before content.
  st = Install("", "");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "tungroup is required");

  st = Install("Staff", "");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "content is required");

  // Refused requests must leave no trace: not even the first folder of the chain is created.
  EXPECT_FALSE(fs::exists(Native("C:\\ProgramData\\Cisco")));
  EXPECT_THAT(Runs("icacls"), IsEmpty());
}

TEST_F(VpnTest, TunnelGroupFileNamesStayInTheProfileFolder) {
  struct Case {
    std::string tungroup;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"Staff/VPN: Main", "Staff-VPN- Main.xml"},
      {"..", "...xml"},
      {"  ", "  .xml"},
      {"/\\:*?\"<>|", "---------.xml"},
      {"../../../../etc/passwd", "..-..-..-..-etc-passwd.xml"},
      {"C:\\Windows\\System32\\evil", "C--Windows-System32-evil.xml"},
      {"Caf\xc3\xa9 & Co %TEMP% | x", "Caf\xc3\xa9 & Co %TEMP% - x.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tungroup);
    // Registered anew for every case: the check below expects exactly one recorded run, so it
    // relies on this starting a fresh record.
    fakes_.Add("icacls");
    const std::string content = "<AnyConnectProfile>" + c.tungroup + "</AnyConnectProfile>";
    const auto st = Install(c.tungroup, content);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(ReadFile(Dir() + "/" + c.file), content);
    // S-1-1-0 is the well-known SID of Everyone, and the leading asterisk tells icacls that a SID
    // follows. The grant is for reading only and names the one file, not the folder.
    EXPECT_EQ(Runs("icacls"),
              (Args{{std::string(kDir) + "\\" + c.file, "/grant", "*S-1-1-0:(R)"}}));
    EXPECT_THAT(Entries(), ::testing::Contains(c.file));
  }
  // Nothing but the profiles, and nothing above the folder.
  EXPECT_EQ(Entries().size(), cases.size());
  std::vector<std::string> drive;
  // Walks the whole drive and keeps the parent of everything that is not a folder; a name that
  // climbed out of the profile folder would show up as a different parent.
  for (const auto& e : fs::recursive_directory_iterator(Native("C:\\"))) {
    if (!e.is_directory()) drive.push_back(e.path().parent_path());
  }
  for (const auto& parent : drive) EXPECT_EQ(parent, Dir());
}

TEST_F(VpnTest, ContentIsWrittenByteForByteAndReplacedWhole) {
  // The explicit length of 21 keeps the bytes after the embedded NUL, where a plain literal would
  // end. With the 5000 x's the content is 5021 bytes, with CRLF, LF and non-ASCII bytes among
  // them.
  const std::string longer =
      std::string("<?xml?>\r\n<a>\xc3\xa9\0x</a>\n", 21) + std::string(5000, 'x');
  ASSERT_TRUE(Install("Staff/VPN", longer).ok());
  EXPECT_EQ(ReadFile(Dir() + "/Staff-VPN.xml"), longer);

  // Another name mapping to the same file: the later call wins, and a shorter content leaves
  // nothing of the longer one behind.
  ASSERT_TRUE(Install("Staff:VPN", "<b/>").ok());
  EXPECT_EQ(ReadFile(Dir() + "/Staff-VPN.xml"), "<b/>");
  EXPECT_THAT(Entries(), ElementsAre("Staff-VPN.xml"));
}

TEST_F(VpnTest, ResultIsAnOrdinaryFileWithTheFolderDefaults) {
  // Fixes the mode expected below: an ordinary file asked for as 0666 becomes 0644 under a umask
  // of 022.
  const mode_t old_mask = ::umask(022);
  fs::create_directories(Dir());
  // 0750 differs from the 0755 that this umask would give a new folder, so a call that reset the
  // mode would be noticed.
  ASSERT_EQ(::chmod(Dir().c_str(), 0750), 0);
  // An existing read-only profile is replaced, not kept read-only.
  WriteFile(Dir() + "/Ro.xml", "old", 0444);
  const auto st = Install("Ro", "new");
  ::umask(old_mask);
  ASSERT_TRUE(st.ok()) << st.error_message();

  struct stat sb {};
  // lstat does not follow links, so a link left at the name would fail the regular-file check.
  ASSERT_EQ(::lstat((Dir() + "/Ro.xml").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  // One link means that the content has no second name, such as a temporary one, still attached.
  EXPECT_EQ(sb.st_nlink, 1u);
  EXPECT_EQ(ReadFile(Dir() + "/Ro.xml"), "new");
  // The existing folder is left as it was.
  ASSERT_EQ(::stat(Dir().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0750u);
}

// The profile must replace the directory entry, not write through it. Writing through Link.xml or
// Hard.xml would overwrite the victim, and writing through Dangling.xml would create the absent
// file.
TEST_F(VpnTest, LinksPlantedAtTheProfileNameAreNotFollowed) {
  fs::create_directories(Dir());
  const std::string victim = prefix_ / "victim";
  const std::string absent = prefix_ / "absent";
  WriteFile(victim, "precious");
  fs::create_symlink(victim, Dir() + "/Link.xml");
  fs::create_symlink(absent, Dir() + "/Dangling.xml");
  fs::create_hard_link(victim, Dir() + "/Hard.xml");

  for (const char* group : {"Link", "Dangling", "Hard"}) {
    SCOPED_TRACE(group);
    const auto st = Install(group, "<profile/>");
    ASSERT_TRUE(st.ok()) << st.error_message();
    const std::string path = Dir() + "/" + group + ".xml";
    // symlink_status looks at the entry itself; is_regular_file on the plain path would follow a
    // link and accept it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(ReadFile(path), "<profile/>");
  }
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_FALSE(fs::exists(absent));
}

TEST_F(VpnTest, FailuresAfterValidation) {
  // icacls fails: the call fails, the profile stays written.
  fakes_.Add("icacls", Behaviour().Out("Access is denied.\r\n").Exit(5));
  auto st = Install("Staff", "<p/>");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // The tool's output is quoted after the exit code with its trailing CRLF removed.
  EXPECT_EQ(st.error_message(), "icacls on vpn profile: exit status 5 \u2014 Access is denied.");
  EXPECT_EQ(ReadFile(Dir() + "/Staff.xml"), "<p/>");

  // A folder stands at the name: nothing is written, no temporary file is left behind.
  fakes_.Add("icacls");
  fs::create_directories(Dir() + "/Taken.xml");
  st = Install("Taken", "<p/>");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(st.error_message(), ::testing::StartsWith("write vpn profile: "));
  EXPECT_THAT(st.error_message(), ::testing::HasSubstr(std::string(kDir) + "\\Taken.xml"));
  // Taken.xml is the folder made above, still in place; a leftover temporary file would be a third
  // entry.
  EXPECT_THAT(Entries(), ElementsAre("Staff.xml", "Taken.xml"));

  // A NUL would cut the name short on the way to the file system.
  st = Install(std::string("Evil\0.xml", 9), "<p/>");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(st.error_message(), ::testing::StartsWith("write vpn profile: "));
  // A name cut at the NUL would appear here as an extra entry called Evil.
  EXPECT_THAT(Entries(), ElementsAre("Staff.xml", "Taken.xml"));

  // A name longer than the file system allows.
  st = Install(std::string(300, 'n'), "<p/>");
  // With its extension the name is 304 bytes long, above the usual Linux limit of 255 for one path
  // component.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(st.error_message(), ::testing::StartsWith("write vpn profile: "));
  EXPECT_THAT(Entries(), ElementsAre("Staff.xml", "Taken.xml"));
  // icacls was registered again after its failing run, and none of the three failed writes since
  // then may reach it.
  EXPECT_EQ(Runs("icacls").size(), 0u);
}

TEST_F(VpnTest, ProfileFolderThatCannotBeCreated) {
  // A regular file takes the place of a folder in the chain, so the call fails while creating
  // folders, before any profile is written.
  WriteFile(Native("C:\\ProgramData\\Cisco"), "a file, not a folder");
  const auto st = Install("Staff", "<p/>");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(st.error_message(), ::testing::StartsWith("create profile dir: "));
  EXPECT_THAT(Runs("icacls"), IsEmpty());
}

TEST_F(VpnTest, WireguardIsNotOfferedWhateverTheRequest) {
  pb::StartWireguardRequest full_start;
  full_start.mutable_params()->set_conf("[Interface]\nPrivateKey = x\n");
  full_start.mutable_params()->set_iface("wg0");
  pb::StopWireguardRequest full_stop;
  full_stop.set_iface("wg0");
  full_stop.set_remove_default_routes(true);
  pb::StatusWireguardRequest full_status;
  full_status.set_iface("wg0");
  full_status.set_include_ifconfig(true);

  std::vector<grpc::Status> answers;
  pb::StartWireguardResponse start;
  pb::StopWireguardResponse stop;
  pb::StatusWireguardResponse status;
  // Each method is called once with an empty request and once with a filled one. The same answer
  // to both shows that no field is validated first.
  answers.push_back(handler_.StartWireguard(ctx_, pb::StartWireguardRequest(), &start));
  answers.push_back(handler_.StartWireguard(ctx_, full_start, &start));
  answers.push_back(handler_.StopWireguard(ctx_, pb::StopWireguardRequest(), &stop));
  answers.push_back(handler_.StopWireguard(ctx_, full_stop, &stop));
  answers.push_back(handler_.StatusWireguard(ctx_, pb::StatusWireguardRequest(), &status));
  answers.push_back(handler_.StatusWireguard(ctx_, full_status, &status));
  for (const auto& st : answers) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "wireguard not implemented on Windows");
  }
}

}  // namespace
}  // namespace halvorn::testing
