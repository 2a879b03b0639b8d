/*
 * Exercises the SAM agent installation and the scheduled task lookup through the handler, with
 * msiexec.exe and schtasks replaced by recording fakes. The install tests place a package signed
 * under a trusted test root first, so that a call can get as far as the installer. The lookup
 * tests script what schtasks prints and check the flag or the error made from it.
 */
#include "ops_fixture.h"

namespace halvorn::testing {
namespace {

namespace pb = ::halvorn::pm::windows::v1;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr char kMsi[] = "C:\\Packages\\sam agent.msi";

using SamTest = OpsTest;

// One row: the two request fields, and the refusal they must lead to.
struct ValidationCase {
  const char* name;
  std::string msi;
  std::string org;
  grpc::StatusCode code;
  std::string message;
};

TEST_F(SamTest, InstallSamAgentValidatesInOrderBeforeRunningAnything) {
  // Rows with two faults at once fix the order of the checks, since only the first fault is
  // reported: package path given, org unit given, package present.
  const std::vector<ValidationCase> cases = {
      {"both empty", "", "", grpc::StatusCode::INVALID_ARGUMENT, "msi_file is required"},
      {"org unit empty", kMsi, "", grpc::StatusCode::INVALID_ARGUMENT, "org_unit is required"},
      // The org unit is checked before the package path, missing though it is.
      {"org unit empty, package missing", "C:\\Packages\\none.msi", "",
       grpc::StatusCode::INVALID_ARGUMENT, "org_unit is required"},
      {"package missing", "C:\\Packages\\none.msi", "OU", grpc::StatusCode::NOT_FOUND,
       "msi not found at C:\\Packages\\none.msi"},
  };
  // The package exists, so the row that uses it with an empty org unit has just one fault.
  PlaceSigned(kMsi);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::InstallSamAgentRequest req;
    req.set_msi_file(c.msi);
    req.set_org_unit(c.org);
    pb::InstallSamAgentResponse resp;
    const auto st = handler_.InstallSamAgent(ctx_, req, &resp);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
  // The fake is not added again in the loop, so this covers all the calls above.
  EXPECT_THAT(Runs("msiexec.exe"), IsEmpty());
}

TEST_F(SamTest, InstallSamAgentPassesTheOrgUnitAsOneLiteralArgument) {
  PlaceSigned(kMsi);
  // Quotes, separators, a newline, a two-byte UTF-8 letter and a 10000-character value must all
  // arrive unsplit and unchanged after "NAME_SCAN_ENGINE=".
  const std::vector<std::string> org_units = {"Sales Dept", "a \"quoted\" & | % = ;\n\xc3\xa9",
                                              std::string(10000, 'o')};
  for (const auto& org : org_units) {
    fakes_.Add("msiexec.exe");
    pb::InstallSamAgentRequest req;
    req.set_msi_file(kMsi);
    req.set_org_unit(org);
    pb::InstallSamAgentResponse resp;
    const auto st = handler_.InstallSamAgent(ctx_, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.status().type(), core::status::STATUS_CODE_OK);
    // The outer ElementsAre demands exactly one run. The package and log paths vary, so they are
    // matched by pattern; the installer is handed a copy, not kMsi itself.
    EXPECT_THAT(Runs("msiexec.exe"),
                ElementsAre(ElementsAre("/i", MatchesRegex(kPinnedCopyRegex),
                                        "NAME_SCAN_ENGINE=" + org, "/qn", kNoRestart, kVerboseLog,
                                        MatchesRegex(InstallerLogRegex("InstallSamAgent")))));
  }
}

// Success is not just exit code 0: 3010 passes as well, while 1603 becomes INTERNAL with the
// installer's output, its line end trimmed.
TEST_F(SamTest, InstallSamAgentInstallerExitCodes) {
  PlaceSigned(kMsi);
  pb::InstallSamAgentRequest req;
  req.set_msi_file(kMsi);
  req.set_org_unit("OU");
  pb::InstallSamAgentResponse resp;

  fakes_.Add("msiexec.exe", Behaviour().Exit(3010));  // restart required
  EXPECT_TRUE(handler_.InstallSamAgent(ctx_, req, &resp).ok());

  fakes_.Add("msiexec.exe", Behaviour().Out("Fatal error during installation.\r\n").Exit(1603));
  const auto st = handler_.InstallSamAgent(ctx_, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(),
            "sam install failed: msiexec.exe exit 1603: Fatal error during installation.");
}

// The lookup is a case-sensitive substring search over everything schtasks prints, so scheduled()
// says only that the text occurs somewhere, not that a task has exactly that name.
TEST_F(SamTest, IsTaskScheduledSearchesTheWholeListingExactly) {
  const std::string listing =
      "\r\nFolder: \\Vendor\r\n"
      "TaskName:      \\Vendor\\SamAgentDailyScan\r\n"
      "Next Run Time: 01/02/2025 03:00:00\r\n"
      "Status:        Ready\r\n";
  struct Case {
    const char* name;
    bool want;
  };
  const std::vector<Case> cases = {
      {"\\Vendor\\SamAgentDailyScan", true},
      {"SamAgentDaily", true},       // part of a longer task name
      {"Vendor", true},              // the folder path
      {"Ready", true},               // a word from another field
      {"samagentdailyscan", false},  // letter case differs
      {"NoSuchTask", false},
  };
  // Added once before the loop, so the runs of all cases add up for the checks at the end.
  fakes_.Add("schtasks", Behaviour().Out(listing));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::IsTaskScheduledRequest req;
    req.set_name(c.name);
    pb::IsTaskScheduledResponse resp;
    const auto st = handler_.IsTaskScheduled(ctx_, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.status().type(), core::status::STATUS_CODE_OK);
    EXPECT_EQ(resp.scheduled(), c.want);
  }
  // The name never reaches the tool.
  for (const auto& args : Runs("schtasks")) {
    // The arguments are the same whatever the request holds; the search happens in the handler, on
    // the output.
    EXPECT_EQ(args, (std::vector<std::string>{"/Query", "/FO", "LIST"}));
  }
  // One query per call: each lookup asks schtasks anew instead of reusing an earlier listing.
  EXPECT_EQ(Runs("schtasks").size(), cases.size());
}

TEST_F(SamTest, IsTaskScheduledFailures) {
  pb::IsTaskScheduledResponse resp;
  // A default request has an empty name, which would be found in any listing; it is refused before
  // schtasks runs.
  auto st = handler_.IsTaskScheduled(ctx_, pb::IsTaskScheduledRequest(), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "name is required");
  EXPECT_THAT(Runs("schtasks"), IsEmpty());

  fakes_.Add("schtasks", Behaviour().Err("ERROR: Access is denied.\n").Exit(1));
  pb::IsTaskScheduledRequest req;
  req.set_name("Access");  // in the output, yet the failure decides
  st = handler_.IsTaskScheduled(ctx_, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // What the tool wrote to standard error reaches the caller too, without its final newline.
  EXPECT_EQ(st.error_message(),
            "schtasks query failed: exit status 1 \u2014 ERROR: Access is denied.");
}

}  // namespace
}  // namespace halvorn::testing
