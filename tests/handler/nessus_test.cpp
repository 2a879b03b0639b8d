/*
 * Drives the handler calls that read the Nessus agent's uuid, read its version and install its
 * MSI, and checks the gRPC code, the message and the reply. A test plants files at the native form
 * of a Windows path or registers fake executables, makes the call through the fixture, then reads
 * back what the fake recorded. Files and fakes must be in place before the call, because the
 * handler looks for them while it runs. Several install tests follow the key into msiexec's output
 * and log, where it has to be masked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>

#include "handler/installer_log.h"
#include "handler_fixture.h"

namespace halvorn::testing {
namespace {

using Behaviour = FakeTools::Behaviour;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
namespace pb = ::halvorn::pm::windows::v1;

// Windows spelling, as error messages quote it; platform::NativePath gives the place on disk where
// a test puts the file.
constexpr char kCli[] = "C:\\Program Files\\Tenable\\Nessus Agent\\nessuscli.exe";
constexpr char kUuidPath[] = "C:\\ProgramData\\Tenable\\Nessus Agent\\nessus\\uuid";

// Returns an absolute path where it can, because InstallOutcomes links to the tool from a folder
// that then becomes the whole PATH. The first folder that has it wins.
std::string OsslsigncodePath() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string p = std::string(dir) + "/osslsigncode";
    if (Exists(p)) return p;
  }
  return "osslsigncode";
}

class NessusTest : public HandlerTest {
 protected:
  grpc::Status Uuid(pb::GetNessusAgentUuidResponse* resp) {
    return handler_.GetNessusAgentUuid(ctx_, {}, resp);
  }
  grpc::Status Version(pb::GetNessusAgentVersionResponse* resp) {
    return handler_.GetNessusAgentVersion(ctx_, {}, resp);
  }
  // A call that succeeds must also carry the OK status inside its reply, so each test that
  // installs checks both. EXPECT is used because a fatal ASSERT cannot stand in a function that
  // returns a value.
  grpc::Status Install(const pb::InstallNessusAgentRequest& req) {
    pb::InstallNessusAgentResponse resp;
    auto st = handler_.InstallNessusAgent(ctx_, req, &resp);
    if (st.ok()) {
      EXPECT_EQ(resp.status().type(), core::status::STATUS_CODE_OK);
    }
    return st;
  }
};

// The search takes the first identifier wherever it stands and keeps its letter case. Text
// touching it does no harm: "xx0d2b...2c99" still yields the identifier between. The last case has
// 11 digits in its final group instead of 12, so nothing matches.
TEST_F(NessusTest, UuidIsTheFirstIdentifierInTheFileAsWritten) {
  const struct {
    std::string content;
    std::optional<std::string> uuid;  // absent: parse failure
  } cases[] = {
      {"0d2b5b6a-1c3e-4f5a-9b8c-7d6e5f4a3b2c", "0d2b5b6a-1c3e-4f5a-9b8c-7d6e5f4a3b2c"},
      {"uuid: \r\n 0D2B5B6A-1C3E-4F5A-9B8C-7D6E5F4A3B2C\r\n",
       "0D2B5B6A-1C3E-4F5A-9B8C-7D6E5F4A3B2C"},
      {"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee\n11111111-2222-3333-4444-555555555555",
       "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
      {"xx0d2b5b6a-1c3e-4f5a-9b8c-7d6e5f4a3b2c99", "0d2b5b6a-1c3e-4f5a-9b8c-7d6e5f4a3b2c"},
      {"", std::nullopt},
      {"  not-a-uuid \"here\"\n", std::nullopt},
      {"0d2b5b6a-1c3e-4f5a-9b8c-7d6e5f4a3b2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Rewrites the same file each round, so a case sees its own content and not that of the one
    // before.
    MakeFile(kUuidPath, c.content);
    pb::GetNessusAgentUuidResponse resp;
    const auto st = Uuid(&resp);
    if (c.uuid) {
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(resp.status().type(), core::status::STATUS_CODE_OK);
      EXPECT_EQ(resp.uuid(), *c.uuid);
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    }
  }
  pb::GetNessusAgentUuidResponse resp;
  // An empty file is found but holds no identifier, so this is a parse failure and not NOT_FOUND;
  // the message ends in an empty pair of quotes.
  MakeFile(kUuidPath, "");
  EXPECT_EQ(Uuid(&resp).error_message(),
            std::string("could not parse nessus agent uuid from ") + kUuidPath + ": \"\"");
  // The message quotes the content trimmed and escaped: the leading tab and space and the final
  // newline go, quotes and the backslash gain a backslash, and byte 1 is shown as \x01.
  MakeFile(kUuidPath, "\t say \"hi\"\\\x01\n");
  EXPECT_EQ(Uuid(&resp).error_message(), std::string("could not parse nessus agent uuid from ") +
                                             kUuidPath + ": \"say \\\"hi\\\"\\\\\\x01\"");
}

// An unset and an empty PROGRAMDATA both fall back to C:\ProgramData. Another value is normalised
// first: in "D:/Data/./x/../" the slashes turn, "." drops out and "x/.." cancels, which leaves
// D:\Data.
TEST_F(NessusTest, UuidFileFollowsProgramData) {
  const std::string uuid = "12345678-9abc-def0-1234-56789abcdef0";
  const struct {
    std::optional<std::string> programdata;
    std::string expected_path;
  } cases[] = {
      {std::nullopt, kUuidPath},
      {"", kUuidPath},
      {"D:\\Data", "D:\\Data\\Tenable\\Nessus Agent\\nessus\\uuid"},
      {"D:/Data/./x/../", "D:\\Data\\Tenable\\Nessus Agent\\nessus\\uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_path);
    ScopedEnv env("PROGRAMDATA", c.programdata);
    pb::GetNessusAgentUuidResponse resp;
    // Asked before the file exists, the handler names the path it tried, which shows how it read
    // the variable. The second call then proves that a file at that very path is the one it reads.
    auto st = Uuid(&resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "nessus agent uuid file not found at " + c.expected_path);
    MakeFile(c.expected_path, uuid);
    st = Uuid(&resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.uuid(), uuid);
    // The first two cases share one path, so a file left behind would make the second one's
    // NOT_FOUND check fail.
    std::filesystem::remove(platform::NativePath(c.expected_path));
  }
}

// The vendor folder may let users create files: one an ordinary user planted is not the agent's.
TEST_F(NessusTest, UuidFileAnotherUserOwnsIsNotFound) {
  // Changing a file's owner to another user takes root, so the test is skipped for anyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string uuid = "12345678-9abc-def0-1234-56789abcdef0";
  MakeFile(kUuidPath, uuid);
  // Content and place stay right; the owner is all that changes, so the refusal below can come
  // from nothing else.
  ASSERT_EQ(::chown(platform::NativePath(kUuidPath).c_str(), 65534, 65534), 0);
  pb::GetNessusAgentUuidResponse resp;
  const auto st = Uuid(&resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), std::string("nessus agent uuid file not found at ") + kUuidPath);
  // The planted identifier must not leak into the reply beside the error.
  EXPECT_EQ(resp.uuid(), "");
}

TEST_F(NessusTest, UnreadableUuidFileIsInternal) {
  // A folder at the file's path exists but cannot be read as a file. That separates a read
  // failure, INTERNAL, from a missing file, NOT_FOUND, and it works for root too, whom permission
  // bits would not stop.
  std::filesystem::create_directories(platform::NativePath(kUuidPath));
  pb::GetNessusAgentUuidResponse resp;
  const auto st = Uuid(&resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(),
            std::string("read nessus agent uuid: read ") + kUuidPath + ": is a directory");
}

// Leading blank space of the whole output is ignored, yet an indented line after a header does not
// count. The match is case-sensitive and needs three numbers in ASCII digits; leading zeros are
// dropped, so 007.010.0001 reads as 7, 10, 1. Exit code 2 with text on stderr still gives 10.5.0.
TEST_F(NessusTest, VersionComesFromTheFirstVersionLineWhateverTheExitCode) {
  const struct {
    Behaviour tool;
    std::optional<std::array<int32_t, 3>> version;
  } cases[] = {
      {Behaviour().Out("nessuscli (Nessus Agent) 10.4.1 (#23) LINUX\n"), {{10, 4, 1}}},
      {Behaviour().Out("Tenable\nnessuscli (Nessus Agent) 8.3.0\nnessuscli (Nessus Agent) 9.9.9"),
       {{8, 3, 0}}},
      {Behaviour().Out("  \n  nessuscli (Nessus Agent) 007.010.0001\n"), {{7, 10, 1}}},
      {Behaviour().Out("nessuscli (Nessus Agent) 10.5.0\n").Err("warning: no link").Exit(2),
       {{10, 5, 0}}},
      {Behaviour().Out("header\n  nessuscli (Nessus Agent) 10.4.1"), std::nullopt},
      {Behaviour().Out("nessuscli (Nessus Agent) 10.4"), std::nullopt},
      {Behaviour().Out("Nessuscli (nessus agent) 10.4.1"), std::nullopt},
      {Behaviour().Out("nessuscli (Nessus Agent) ١٠.4.1"), std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Placed at its full path, since the handler runs nessuscli from the agent's folder.
    // Registering it again starts a new record, which is why the call just made is at index 0
    // below.
    fakes_.AddAt(platform::NativePath(kCli), cases[i].tool);
    pb::GetNessusAgentVersionResponse resp;
    const auto st = Version(&resp);
    EXPECT_THAT(fakes_.Calls("nessuscli.exe").at(0).args, ElementsAre("-v"));
    if (!cases[i].version) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_THAT(st.error_message(),
                  ::testing::StartsWith("could not parse nessus version from: "));
      // A failed parse leaves no version to compare.
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.status().type(), core::status::STATUS_CODE_OK);
    const auto& want = *cases[i].version;
    EXPECT_EQ(resp.version().major(), want[0]);
    EXPECT_EQ(resp.version().minor(), want[1]);
    EXPECT_EQ(resp.version().patch(), want[2]);
  }
}

// The three steps build on one another: no tool at all, then a tool that prints nothing, then one
// that prints text without a version.
TEST_F(NessusTest, VersionErrors) {
  pb::GetNessusAgentVersionResponse resp;
  auto st = Version(&resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), std::string("nessuscli not found at ") + kCli);

  // With no output the message stops after the colon; the exit code is not mentioned.
  fakes_.AddAt(platform::NativePath(kCli), Behaviour().Exit(1));
  st = Version(&resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "could not parse nessus version from: ");

  // The tool's text is repeated trimmed and, unlike the uuid file's content, without quotes.
  fakes_.AddAt(platform::NativePath(kCli), Behaviour().Out("  Agent not linked \r\n"));
  st = Version(&resp);
  EXPECT_EQ(st.error_message(), "could not parse nessus version from: Agent not linked");
}

// ElementsAre fixes the number and order of the arguments, so an added or moved one fails here.
// The empty case shows that a blank value is still passed, as "NESSUS_KEY=", and not left out.
TEST_F(NessusTest, InstallPassesSevenArgumentsVerbatim) {
  // Holds characters that a shell or a command-line parser would treat specially, with a newline
  // and a non-ASCII letter. The suffixes 1, 2 and 3 keep the three properties apart, so a swap
  // would show.
  const std::string hostile = "a b\"c'd;$e`f%g%=h\nü";
  const std::string msi = SignedPackage("C:\\pkgs\\Nessus Agent;$x.msi");
  fakes_.Add("msiexec.exe");
  const struct {
    std::string groups, server, key;
  } cases[] = {{hostile + "1", hostile + "2", hostile + "3"}, {"", "", ""}};
  for (const auto& c : cases) {
    pb::InstallNessusAgentRequest req;
    req.set_msi_file(msi);
    req.set_groups(c.groups);
    req.set_server(c.server);
    req.set_key(c.key);
    const auto st = Install(req);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // The fake is registered once for both cases, so its record grows and the latest call is the
    // last entry.
    EXPECT_THAT(fakes_.Calls("msiexec.exe").back().args,
                ElementsAre("/i", MatchesRegex(kPinnedCopyRegex), "NESSUS_GROUPS=" + c.groups,
                            "NESSUS_SERVER=" + c.server, "NESSUS_KEY=" + c.key,
                            "NESSUS_OFFLINE_INSTALL=yes", "/qn", kNoRestart, kVerboseLog,
                            MatchesRegex(InstallerLogRegex("InstallNessusAgent"))));
  }
  // msiexec was handed a pinned copy; the caller's own package must still be there afterwards.
  EXPECT_TRUE(Exists(platform::NativePath(msi)));
}

// Exit code 3010 counts as success. Other codes are reported as unsigned decimal, so 0x80070643
// appears as 2147944003 and not as a negative number. The ten-character key is replaced by eight
// asterisks, so the mask does not give away its length.
TEST_F(NessusTest, InstallOutcomes) {
  const std::string msi = SignedPackage("C:\\pkgs\\agent.msi");
  pb::InstallNessusAgentRequest req;
  req.set_msi_file(msi);
  req.set_key("K3y-s3cret");
  const struct {
    Behaviour installer;
    std::string message;  // empty: success
  } cases[] = {
      {Behaviour().Exit(3010), ""},
      {Behaviour().Exit(1603), "nessus install failed: msiexec.exe exit 1603: "},
      {Behaviour().Out("rejected K3y-s3cret\n").Exit(0x80070643u),
       "nessus install failed: msiexec.exe exit 2147944003: rejected ********"},
  };
  for (const auto& c : cases) {
    fakes_.Add("msiexec.exe", c.installer);
    const auto st = Install(req);
    if (c.message.empty()) {
      EXPECT_TRUE(st.ok()) << st.error_message();
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(st.error_message(), c.message);
    }
  }

  // The signature checker stays reachable; only the installer is missing.
  TempDir bin;
  std::filesystem::create_symlink(OsslsigncodePath(), bin / "osslsigncode");
  // From here PATH holds just the linked checker. The package check can still run, while the fake
  // msiexec.exe registered in the loop is out of reach.
  ScopedEnv path("PATH", bin.path());
  const auto st = Install(req);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(),
            "nessus install failed: msiexec.exe: exec: \"msiexec.exe\": executable file not "
            "found in PATH \u2014 ");
}

// A fake msiexec that writes `content` as its verbose log (the last argument, a path in the
// helper's log folder); with `make`, a shell command standing in for the copy ($log is the
// native path).
Behaviour WritesLog(const std::string& content_file, uint32_t exit_code,
                    const std::string& make = "cp \"$content\" \"$log\"") {
  // The script's loop leaves the last argument in $last, and the expansion cuts everything up to
  // the last backslash. The bare file name is then joined to the native log folder, because the
  // shell cannot use the Windows path itself.
  const std::string folder = platform::NativePath(platform::kLogFolder);
  return Behaviour()
      .Run("for a; do last=$a; done; log='" + folder + "'/\"${last##*\\\\}\"; content='" +
           content_file + "'; " + make + "\n")
      .Exit(exit_code);
}

// Puts a zero byte after each input byte, which is UTF-16LE for ASCII: "K3" becomes 4B 00 33 00.
// Bytes above 127 are widened one by one and not decoded.
std::string Utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += {c, '\0'};
  return out;
}

// The handler must recognise the log's encoding to find the key. In the "k\xC3\xBC" case the key
// stands once as real UTF-16, which is masked, and once as its UTF-8 bytes widened singly, which
// is different text and stays. Two keys in a row give sixteen asterisks, and a partial "K3" is
// left alone.
TEST_F(NessusTest, InstallMasksTheKeyInTheInstallerLog) {
  const std::string msi = SignedPackage("C:\\pkgs\\agent.msi");
  const std::string bom = "\xFF\xFE";
  const struct {
    std::string key;
    uint32_t exit_code;
    std::string log, want;
  } cases[] = {
      // 8-bit, as msiexec writes by default; a failed run masks too.
      {"K3y-s3cret", 0,
       "Command Line: NESSUS_KEY=K3y-s3cret /qn\r\nProperty(S): NESSUS_KEY = K3y-s3cret\r\n\x01",
       "Command Line: NESSUS_KEY=******** /qn\r\nProperty(S): NESSUS_KEY = ********\r\n\x01"},
      {"K3y-s3cret", 1603, "NESSUS_KEY=K3y-s3cretK3y-s3cret.", "NESSUS_KEY=****************."},
      // UTF-16LE with its byte-order mark; the key beyond ASCII too.
      {"K3y", 3010, bom + Utf16("KEY=K3y\r\nK3 K3y"), bom + Utf16("KEY=********\r\nK3 ********")},
      {"k\xC3\xBC", 0, bom + Utf16("KEY=k") + "\xFC" + '\0' + Utf16(" k\xC3\xBC"),
       bom + Utf16("KEY=********") + Utf16(" k") + "\xC3" + '\0' + "\xBC" + '\0'},
      // No key in the log: left as it was.
      {"absent", 0, bom + Utf16("nothing"), bom + Utf16("nothing")},
  };
  TempDir src;
  for (const auto& c : cases) {
    WriteFile(src / "log", c.log);
    fakes_.Add("msiexec.exe", WritesLog(src / "log", c.exit_code));
    pb::InstallNessusAgentRequest req;
    req.set_msi_file(msi);
    req.set_key(c.key);
    const auto st = Install(req);
    // Codes 0 and 3010 are successes and 1603 is a failure, but the log is compared in either
    // case.
    EXPECT_EQ(st.ok(), c.exit_code != 1603) << st.error_message();
    // The log's name is known just from what msiexec was told, so it is taken from the recorded
    // last argument.
    const auto log = platform::NativePath(fakes_.Calls("msiexec.exe").back().args.back());
    // Compares whole files, so line ends, the byte-order mark and stray control bytes must survive
    // the masking.
    EXPECT_EQ(ReadFile(log), c.want) << c.key;
  }
}

TEST_F(NessusTest, InstallerLogThatCannotBeMaskedIsDeleted) {
  const std::string msi = SignedPackage("C:\\pkgs\\agent.msi");
  TempDir src;
  WriteFile(src / "elsewhere", "NESSUS_KEY=K3y-s3cret");
  std::vector<std::string> warnings;
  // The callback holds a reference to the local vector, so it has to be cleared before this test
  // returns. The checks in between are EXPECTs, which do not return early and skip that.
  handler::setInstallerLogWarning([&](const Error& e) { warnings.push_back(e.Text()); });
  const struct {
    const char* what;
    std::string make;
  } cases[] = {
      // A link reads as no log at all: it goes without a word.
      {"a link", "ln -s \"$content\" \"$log\""},
      {"over 64 MiB", "printf 'NESSUS_KEY=K3y-s3cret' > \"$log\"; truncate -s 65M \"$log\""},
  };
  for (const auto& c : cases) {
    fakes_.Add("msiexec.exe", WritesLog(src / "elsewhere", 0, c.make));
    pb::InstallNessusAgentRequest req;
    req.set_msi_file(msi);
    req.set_key("K3y-s3cret");
    const auto st = Install(req);
    EXPECT_TRUE(st.ok()) << c.what << ": " << st.error_message();
    const auto log = platform::NativePath(fakes_.Calls("msiexec.exe").back().args.back());
    std::error_code ec;
    // symlink_status looks at the link itself; exists() on the path would follow it and could miss
    // a link that was left behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(log, ec))) << c.what;
  }
  handler::setInstallerLogWarning(nullptr);
  // Exactly one warning, from the large file: 64 MiB is 67108864 bytes and the script makes it 65
  // MiB. The install itself still succeeds.
  EXPECT_THAT(warnings, ElementsAre(MatchesRegex("mask C:.*: .*67108864.*")));
  // A link's target is not the helper's: left alone.
  EXPECT_EQ(ReadFile(src / "elsewhere"), "NESSUS_KEY=K3y-s3cret");
}

// Both requests fail before msiexec starts: a missing field is INVALID_ARGUMENT, a named package
// that does not exist is NOT_FOUND.
TEST_F(NessusTest, InstallRequestErrors) {
  fakes_.Add("msiexec.exe");
  pb::InstallNessusAgentRequest req;
  req.set_key("k");
  auto st = Install(req);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "msi_file is required");
  req.set_msi_file("C:\\pkgs\\none.msi");
  st = Install(req);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "msi not found at C:\\pkgs\\none.msi");
  EXPECT_EQ(fakes_.CallCount("msiexec.exe"), 0u);
}

}  // namespace
}  // namespace halvorn::testing
