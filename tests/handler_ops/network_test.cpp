/*
 * Exercises the wired network operations through the handler, with fakes standing in for netsh,
 * net and sc. A test scripts what the fakes print and how they exit, makes the call, then compares
 * the gRPC status and the exact argument lists that Runs() returns. The expected lists count only
 * runs since the last fakes_.Add for that tool, so a test that makes several calls adds the fake
 * again before each one it wants to judge alone.
 */
#include "ops_fixture.h"

namespace halvorn::testing {
namespace {

namespace pb = ::halvorn::pm::windows::v1;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kProfile[] = "C:\\Net\\wired.xml";
constexpr char kEap[] = "C:\\Net\\eap user.xml";
// Characters a shell or a command line would split or interpret.
constexpr char kHostile[] = "a \"b\" & c | d % PATH % = e\nf\t\xc3\xa9 ; $x `y` 'z'";

using NetworkTest = OpsTest;

// One row of the table: request fields going in, and in want the complete netsh runs coming out.
// The lists are compared whole, so a missing, extra or reordered run fails the case.
struct LanCase {
  const char* name;
  std::vector<std::string> interfaces;
  std::string eapuserdata;
  Args want;
};

TEST_F(NetworkTest, InstallLanProfileRunsTheTableArgumentListsInOrder) {
  // Runs() replaces the random copy path with kCopy, so the profile and the user data look alike
  // here and are told apart by their subcommands. The prefix and the path form one argument.
  const std::string add_arg = std::string("filename=") + kCopy;
  const std::vector<std::string> clear_all = {"lan", "delete", "profile"};
  const std::vector<std::string> add = {"lan", "add", "profile", add_arg};
  const std::vector<std::string> eap = {"lan", "set", "eapuserdata",
                                        std::string("filename=") + kCopy, "allusers=yes"};
  // Deletions come first, one per interface in request order, then one without an interface, then
  // the add, and the user data last if given. Two interfaces with user data thus make 2 + 1 + 1 +
  // 1 = 5 runs; no interfaces and no user data make 2. An empty interface name is not skipped: it
  // still gets its own deletion, with nothing after "interface=".
  const std::vector<LanCase> cases = {
      {"no interfaces, no user data", {}, "", {clear_all, add}},
      {"two interfaces and user data",
       {"Ethernet", "Ethernet 2"},
       kEap,
       {{"lan", "delete", "profile", "interface=Ethernet"},
        {"lan", "delete", "profile", "interface=Ethernet 2"},
        clear_all,
        add,
        eap}},
      {"empty interface name",
       {""},
       "",
       {{"lan", "delete", "profile", "interface="}, clear_all, add}},
      {"hostile interface name",
       {kHostile},
       "",
       {{"lan", "delete", "profile", std::string("interface=") + kHostile}, clear_all, add}},
  };
  Place(kProfile);
  Place(kEap);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts a fresh record for this case; otherwise Runs() would also return the runs of the
    // cases before it.
    fakes_.Add("netsh");
    pb::InstallLanProfileRequest req;
    req.set_profile_file(kProfile);
    for (const auto& i : c.interfaces) req.add_interfaces(i);
    req.set_eapuserdata_file(c.eapuserdata);
    pb::InstallLanProfileResponse resp;
    const auto st = handler_.InstallLanProfile(ctx_, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.status().type(), core::status::STATUS_CODE_OK);
    EXPECT_EQ(Runs("netsh"), c.want);
  }
}

// The same request is mended step by step, so each call gets past the previous refusal and meets
// the next one: no profile path, a profile that does not exist, then user data that does not
// exist.
TEST_F(NetworkTest, InstallLanProfileRefusesBeforeRunningAnything) {
  pb::InstallLanProfileResponse resp;
  pb::InstallLanProfileRequest req;
  req.add_interfaces("Ethernet");
  auto st = handler_.InstallLanProfile(ctx_, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "profile_file is required");

  req.set_profile_file("C:\\Net\\missing.xml");
  st = handler_.InstallLanProfile(ctx_, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "profile file not found at C:\\Net\\missing.xml");
  EXPECT_THAT(Runs("netsh"), IsEmpty());

  // The user data is opened before anything runs too.
  Place(kProfile);
  req.set_profile_file(kProfile);
  req.set_eapuserdata_file("C:\\Net\\missing eap.xml");
  st = handler_.InstallLanProfile(ctx_, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "eapuserdata file not found at C:\\Net\\missing eap.xml");
  // Had the user data been opened only when its turn came, the deletions and the add would already
  // have run by now and changed the machine.
  EXPECT_THAT(Runs("netsh"), IsEmpty());
}

TEST_F(NetworkTest, InstallLanProfileReportsTheFailingStepWithItsOutput) {
  Place(kProfile);
  Place(kEap);
  pb::InstallLanProfileRequest req;
  req.set_profile_file(kProfile);
  req.set_eapuserdata_file(kEap);
  // With one interface the runs are: delete for Ethernet, delete for all, add, set eapuserdata.
  // The behaviours scripted below are used up in that order, one per run.
  req.add_interfaces("Ethernet");
  pb::InstallLanProfileResponse resp;

  // Deletions fail (no profile to delete) and do not matter; the addition fails.
  fakes_.Add("netsh", {Behaviour().Out("Profile not found.").Exit(1),
                       Behaviour().Out("Profile not found.").Exit(1),
                       Behaviour().Out("  The profile is invalid.\r\n").Exit(1)});
  auto st = handler_.InstallLanProfile(ctx_, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // The message names the failing step and carries its output without the surrounding blanks and
  // line end.
  EXPECT_EQ(st.error_message(),
            "netsh lan add profile: exit status 1 \u2014 The profile is invalid.");
  EXPECT_EQ(Runs("netsh").size(), 3u);  // user data is not attempted

  // Three successes carry the call through to the fourth run, the user data step, which fails
  // without printing anything.
  fakes_.Add("netsh", {Behaviour(), Behaviour(), Behaviour(), Behaviour().Exit(2)});
  st = handler_.InstallLanProfile(ctx_, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // With no output the separator stays, trailing space included.
  EXPECT_EQ(st.error_message(), "netsh lan set eapuserdata: exit status 2 \u2014 ");
}

// Every netsh failure is ignored here: the general deletion still runs after the one for the
// interface has failed, and the call reports success.
TEST_F(NetworkTest, RemoveLanProfilesSucceedsWhateverNetshSays) {
  fakes_.Add("netsh", Behaviour().Err("Access is denied.").Exit(5));
  pb::RemoveLanProfilesRequest req;
  req.add_interfaces("Ethernet 2");
  pb::RemoveLanProfilesResponse resp;
  const auto st = handler_.RemoveLanProfiles(ctx_, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.status().type(), core::status::STATUS_CODE_OK);
  EXPECT_EQ(Runs("netsh"), (Args{{"lan", "delete", "profile", "interface=Ethernet 2"},
                                 {"lan", "delete", "profile"}}));

  // An empty list still clears everything.
  fakes_.Add("netsh");
  ASSERT_TRUE(handler_.RemoveLanProfiles(ctx_, pb::RemoveLanProfilesRequest(), &resp).ok());
  EXPECT_EQ(Runs("netsh"), (Args{{"lan", "delete", "profile"}}));
}

// One row: how net and sc behave, the status expected from the call, and whether the call gets as
// far as sc.
struct StartCase {
  const char* name;
  Behaviour net;
  Behaviour sc;
  grpc::StatusCode code;
  std::string message;
  bool sc_runs;
};

TEST_F(NetworkTest, EnsureWiredAutoConfigServiceOutcomes) {
  // A non-zero exit of net is forgiven only when its output shows the service is already running:
  // by the English phrase, in any letter case and on either stream, or by message number 2182. The
  // number has to stand alone, so 21820, which begins with the same digits, remains a failure.
  // When the start fails, sc is not run; when sc itself fails, the call fails although the service
  // was started.
  const std::vector<StartCase> cases = {
      {"started now", Behaviour().Out("The service was started successfully."), Behaviour(),
       grpc::StatusCode::OK, "", true},
      {"already running, phrase in another letter case",
       Behaviour().Out("The requested service has ALREADY Been Started.\r\n").Exit(2), Behaviour(),
       grpc::StatusCode::OK, "", true},
      {"phrase on standard error", Behaviour().Err("System error: already been started").Exit(2),
       Behaviour(), grpc::StatusCode::OK, "", true},
      // Windows in another language words the message differently; its number is the same.
      {"already running, localized message with its number",
       Behaviour()
           .Out("Der angeforderte Dienst wurde bereits gestartet.\r\n\r\n"
                "Sie erhalten weitere Hilfe, wenn Sie NET HELPMSG 2182 eingeben.\r\n")
           .Exit(2),
       Behaviour(), grpc::StatusCode::OK, "", true},
      {"another message number is no running service",
       Behaviour().Out("Der Dienst ist deaktiviert.\r\n\r\nNET HELPMSG 21820\r\n").Exit(2),
       Behaviour(), grpc::StatusCode::INTERNAL,
       "net start dot3svc: exit status 2 \u2014 Der Dienst ist deaktiviert.\r\n\r\nNET HELPMSG "
       "21820",
       false},
      {"other start failure keeps the output as written",
       Behaviour().Out("The Service Cannot Be Started, it is DISABLED.\n").Exit(2), Behaviour(),
       grpc::StatusCode::INTERNAL,
       "net start dot3svc: exit status 2 \u2014 The Service Cannot Be Started, it is DISABLED.",
       false},
      {"start type cannot be set", Behaviour(),
       Behaviour().Out("[SC] OpenService FAILED 1060:").Exit(1060), grpc::StatusCode::INTERNAL,
       "sc config dot3svc: exit status 1060 \u2014 [SC] OpenService FAILED 1060:", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.Add("net", c.net);
    fakes_.Add("sc", c.sc);
    pb::EnsureWiredAutoConfigServiceResponse resp;
    const auto st = handler_.EnsureWiredAutoConfigService(
        ctx_, pb::EnsureWiredAutoConfigServiceRequest(), &resp);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    if (st.ok()) {
      EXPECT_EQ(resp.status().type(), core::status::STATUS_CODE_OK);
    }
    EXPECT_EQ(Runs("net"), (Args{{"start", "dot3svc"}}));
    // sc takes "start=" and its value as two separate arguments, so they must not be joined into
    // one. An empty Args means sc was not run at all.
    const Args sc = c.sc_runs ? Args{{"config", "dot3svc", "start=", "auto"}} : Args{};
    EXPECT_EQ(Runs("sc"), sc);
  }
}

}  // namespace
}  // namespace halvorn::testing
