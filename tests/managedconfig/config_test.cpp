// Normalisation of the policy lists and the two questions a snapshot answers.
#include "managedconfig/config.h"

#include <gtest/gtest.h>

#include <cctype>

namespace halvorn::managedconfig {
namespace {

TEST(Config, NormalisesWithUnicodeRules) {
  const Config cfg =
      New({" Nessus", "SAM ", "vpn", "\xE2\x80\x83\xC3\x89QUIPE\xC2\xA0", "\xD0\x94"},
          {"\tbeta\n",
           "stra\xC3\x9F"
           "e",
           "\xC3\xA9t\xC3\xA9"});
  struct Case {
    const char* query;
    bool plugin, flag;
  };
  const Case cases[] = {
      {"nessus", true, false},
      {"NESSUS", true, false},
      {"NeSsUs", true, false},
      {" nessus", false, false},  // the argument is not trimmed
      {"sam", true, false},
      {"vpn", true, false},
      {"wireguard", false, false},
      {"\xC3\xA9quipe", true, false},  // équipe
      {"\xC3\x89QUIPE", true, false},  // ÉQUIPE
      {"\xD0\xB4", true, false},       // д
      {"beta", false, true},
      {"Beta", false, true},
      {"BETA", false, true},
      {"\xC3\x89T\xC3\x89", false, true},  // ÉTÉ
      {"\xC3\xA9t\xC3\xA9", false, true},  // été
      {"STRA\xC3\x9F"
       "E",
       false, true},  // ß has no single upper-case code point: kept
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(cfg.PluginDisabled(c.query), c.plugin);
    EXPECT_EQ(cfg.FlagSet(c.query), c.flag);
  }
  EXPECT_EQ(cfg.disabledPlugins(),
            (Config::Set{"nessus", "sam", "vpn", "\xC3\xA9quipe", "\xD0\xB4"}));
  EXPECT_EQ(cfg.featureFlags(), (Config::Set{"BETA",
                                             "STRA\xC3\x9F"
                                             "E",
                                             "\xC3\x89T\xC3\x89"}));
}

TEST(Config, BlankEntriesAndDuplicatesCollapse) {
  const Config cfg = New({"", "  ", "\t", "vpn", "VPN", " vpn "}, {});
  EXPECT_EQ(cfg.disabledPlugins(), (Config::Set{"", "vpn"}));
  EXPECT_TRUE(cfg.featureFlags().empty());
  EXPECT_FALSE(cfg.PluginDisabled("nessus"));
}

TEST(Config, EmptyPolicyDisablesNothing) {
  const Config empty;
  EXPECT_TRUE(empty.disabledPlugins().empty());
  EXPECT_TRUE(empty.featureFlags().empty());
  EXPECT_FALSE(empty.PluginDisabled(""));
  EXPECT_FALSE(empty.PluginDisabled("nessus"));
  EXPECT_FALSE(empty.FlagSet(""));
}

// InstallerPublishers entries of 64 hex digits, however spaced and cased, are thumbprints;
// anything else stays a name.
TEST(Config, PublisherEntriesSplitIntoThumbprintsAndNames) {
  const std::string hex = "3a7f0c1d2e3f405162738495a6b7c8d9eafb0c1d2e3f405162738495a6b7c8d9";
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string spaced;
  for (size_t i = 0; i < hex.size(); i += 2) spaced += hex.substr(i, 2) + " ";
  InstallerPolicy in;
  in.publishers = {
      " Tenable, Inc. ",
      "\t" + spaced + "\xC2\xA0",  // as Windows shows it, with a no-break space after
      upper,
      hex.substr(1),        // 63 digits: a name
      hex + "0",            // 65 digits: a name
      "g" + hex.substr(1),  // not hex: a name
  };
  const Config cfg = New({}, {}, in);
  const InstallerPolicy& out = *cfg.installerPolicy();
  EXPECT_EQ(out.thumbprints, (std::vector<std::string>{upper, upper}));
  EXPECT_EQ(out.publishers, (std::vector<std::string>{"tenable, inc.", hex.substr(1), hex + "0",
                                                      "g" + hex.substr(1)}));
}

}  // namespace
}  // namespace halvorn::managedconfig
