// The policy decision for every method of the service.
#include "server/guards.h"

#include <gtest/gtest.h>

#include "managedconfig/config.h"
#include "rpc/methods.h"
#include "rpc/service.h"

namespace halvorn::server {
namespace {

using managedconfig::New;

// Every method with the plugin it belongs to: every method has one.
const std::vector<std::pair<std::string, std::string>>& AllMethods() {
  // Written by hand, apart from the guard table, so a method moved to another plugin there makes
  // the message check below fail.
  static const std::vector<std::pair<std::string, std::string>> methods = {
      {"GetNessusAgentUuid", "nessus"},
      {"GetNessusAgentVersion", "nessus"},
      {"InstallNessusAgent", "nessus"},
      {"InstallSamAgent", "sam"},
      {"IsTaskScheduled", "sam"},
      {"InstallCiscoSecureClient", "vpn"},
      {"InstallVpnProfile", "vpn"},
      {"InstallLanProfile", "network"},
      {"RemoveLanProfiles", "network"},
      {"EnsureWiredAutoConfigService", "network"},
      {"ImportRootCertificates", "certificates"},
      {"ImportMachineCertificate", "certificates"},
      {"RemoveMachineCertificate", "certificates"},
      {"StartWireguard", "wireguard"},
      {"StopWireguard", "wireguard"},
      {"StatusWireguard", "wireguard"},
  };
  return methods;
}

// Inserts the name without escaping, so it fits only names free of quotes and backslashes;
// QuotesThePluginName spells out its expected text instead.
std::string PluginRefusal(const std::string& plugin) {
  return "MANAGED_BY_ORGANIZATION: NOT_ALLOWED \xE2\x80\x94 plugin \"" + plugin +
         "\" is disabled by your organization's managed configuration";
}

TEST(CheckGuard, EveryMethodUnderFullAndEmptyPolicy) {
  // The method list macro expands HALVORN_COUNT once per method, so listed ends up as their
  // number. A method added to that list without a row in AllMethods() stops the test here instead
  // of going unchecked.
  size_t listed = 0;
#define HALVORN_COUNT(M) ++listed;
  HALVORN_WINDOWS_METHODS(HALVORN_COUNT)
#undef HALVORN_COUNT
  ASSERT_EQ(AllMethods().size(), listed);

  // Case and padding vary on purpose: New normalises the entries, so " sam" and "Vpn " must still
  // match the guards sam and vpn.
  const auto all =
      New({"NESSUS", " sam", "Vpn ", "wireguard", "Certificates", " NETWORK "}, {"BETA"});
  // The four plugins every organisation has known: the certificate and network methods still run.
  const auto classic = New({"NESSUS", " sam", "Vpn ", "wireguard"}, {"BETA"});
  const auto none = managedconfig::Config();
  // Holds a plugin name and a method name as flags, to show that flags are kept apart from plugins
  // and refuse nothing here.
  const auto flagsOnly = New({}, {"beta", "nessus", "InstallNessusAgent"});
  for (const auto& [method, plugin] : AllMethods()) {
    SCOPED_TRACE(method);
    const std::string full = rpc::FullMethodName(method);
    const grpc::Status refused = checkGuard(all, full);
    // These two plugins are missing from classic, so their methods must pass under it while all
    // the others are refused.
    const bool opt_in = plugin == "certificates" || plugin == "network";
    EXPECT_EQ(checkGuard(classic, full).ok(), opt_in);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(refused.error_message(), PluginRefusal(plugin));
    EXPECT_TRUE(refused.error_details().empty());
    // Only its own plugin refuses it.
    EXPECT_TRUE(checkGuard(New({"other", "nessus-x", "certificate"}, {}), full).ok());
    EXPECT_TRUE(checkGuard(none, full).ok());
    EXPECT_TRUE(checkGuard(flagsOnly, full).ok());  // no guard names a flag
  }
  // A method outside the table, and a bare method name, are never refused.
  EXPECT_TRUE(checkGuard(all, "/other.Service/InstallNessusAgent").ok());
  // The policy in all disables every plugin of the table, so passing here means the lookup needs
  // the exact full name, service included.
  EXPECT_TRUE(checkGuard(all, "InstallNessusAgent").ok());
}

// Uses a guard table of its own, with one method that has both a plugin and a flag, to fix which
// rule answers when both apply.
TEST(CheckGuard, PluginRuleBeforeFlagRule) {
  const std::string full = "/test.Svc/Locked";
  // The table spells both names in mixed case and the policies in lower case, so a match has to
  // ignore case.
  const GuardMap guards = {{full, rpcGuard{"Beta-Plugin", "Flag_X"}}};
  const auto both = New({"beta-plugin"}, {"flag_x"});
  const auto flagOnly = New({}, {"flag_x"});

  grpc::Status st = checkGuard(guards, both, full);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), PluginRefusal("Beta-Plugin"));  // as written in the table

  // With the plugin allowed, the flag rule decides. Its message names the method and, in brackets,
  // the flag as the table spells it.
  st = checkGuard(guards, flagOnly, full);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(),
            "MANAGED_BY_ORGANIZATION: NOT_ALLOWED \xE2\x80\x94 /test.Svc/Locked is locked by your "
            "organization's managed configuration (Flag_X)");

  EXPECT_TRUE(checkGuard(guards, managedconfig::Config(), full).ok());
}

// A quote inside the name must arrive escaped in the message, or the quoted name would seem to end
// early: a"b is written as a\"b.
TEST(CheckGuard, QuotesThePluginName) {
  const std::string full = "/test.Svc/Odd";
  const GuardMap guards = {{full, rpcGuard{"a\"b", ""}}};
  EXPECT_EQ(checkGuard(guards, New({"A\"B"}, {}), full).error_message(),
            "MANAGED_BY_ORGANIZATION: NOT_ALLOWED \xE2\x80\x94 plugin \"a\\\"b\" is disabled by "
            "your organization's managed configuration");
}

}  // namespace
}  // namespace halvorn::server
