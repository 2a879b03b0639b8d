// One read of the machine policy over the registry layouts that matter.
#include "managedconfig/load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "managedconfig/policy_prefix.h"

namespace halvorn::testing {
namespace {

using managedconfig::Config;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// The two keys in the order the load tries them: kSoftware is read only when kPolicies cannot be
// opened.
constexpr char kPolicies[] = "SOFTWARE\\Policies\\halvorn";
constexpr char kSoftware[] = "SOFTWARE\\halvorn";

// One registry state with the sets and log records a single load must produce from it. The records
// are compared in order and in full, so an extra one fails as well.
struct Layout {
  const char* name;
  std::function<void(const PolicyPrefix&)> setup;
  std::vector<std::string> plugins, flags;  // the resulting sets
  std::vector<std::string> logs;            // the records, each "LEVEL msg key"
};

// Copies the entries in whatever order the set yields them, so results should be compared with a
// matcher that ignores order.
std::vector<std::string> Sorted(const Config::Set& s) {
  return {s.begin(), s.end()};
}

// The records of `text` as "LEVEL msg key", with a note when an "err" attribute is present.
std::vector<std::string> Summaries(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.Lines()) {
    std::string s;
    const auto level = line.find("level=");
    const auto msg = line.find("msg=\"");
    const auto key = line.find(" key=");
    // The search for msg includes the opening quote, so a record whose message is one bare word is
    // reported as unparsed instead of being cut wrongly.
    if (level == std::string::npos || msg == std::string::npos) {
      out.push_back("unparsed: " + line);
      continue;
    }
    // The offsets skip the attribute names: 6 characters for level= and 5 for msg with its equals
    // sign and quote. With level= at position 10 and the next space at 21, the value has 21 - 10 -
    // 6 = 5 characters, as in DEBUG.
    s = line.substr(level + 6, line.find(' ', level) - level - 6) + " ";
    s += line.substr(msg + 5, line.find('"', msg + 5) - msg - 5);
    // The value runs to the next space. When key is the last attribute no space is found, the
    // length comes out huge, and substr stops at the end of the line.
    if (key != std::string::npos)
      s += " " + line.substr(key + 5, line.find(' ', key + 5) - key - 5);
    if (line.find(" err=") != std::string::npos) s += " +err";
    out.push_back(s);
  }
  return out;
}

// A key that is missing or is no folder passes the search on to the next one. The first key that
// opens settles the result, even when it is empty, and an unreadable value in it empties both sets
// with a warning instead of trying the other key. When neither key exists, nothing is logged.
TEST(Load, RegistryLayouts) {
  const std::vector<Layout> layouts = {
      {"no policy key", [](const PolicyPrefix&) {}, {}, {}, {}},
      {"registry folder without keys",
       [](const PolicyPrefix& p) { p.MakeKey("SOFTWARE"); },
       {},
       {},
       {}},
      {"first key missing, second read",
       [](const PolicyPrefix& p) { p.SetValue(kSoftware, "DisabledPlugins", MultiSz({"nessus"})); },
       {"nessus"},
       {},
       {"DEBUG loaded managed config HKLM\\SOFTWARE\\halvorn"}},
      {"first key empty wins over second",
       [](const PolicyPrefix& p) {
         p.MakeKey(kPolicies);
         p.SetValue(kSoftware, "DisabledPlugins", MultiSz({"nessus"}));
       },
       {},
       {},
       {"DEBUG loaded managed config HKLM\\SOFTWARE\\Policies\\halvorn"}},
      {"first key not a folder, second read",
       [](const PolicyPrefix& p) {
         // Puts a plain file where the key's folder would be, so the path exists but cannot be
         // opened as a key.
         WriteFile(p.KeyDir(kPolicies), "REG_MULTI_SZ\nsam\n");
         p.SetValue(kSoftware, "DisabledPlugins", MultiSz({"vpn"}));
       },
       {"vpn"},
       {},
       {"DEBUG loaded managed config HKLM\\SOFTWARE\\halvorn"}},
      {"only flags present",
       [](const PolicyPrefix& p) { p.SetValue(kPolicies, "FeatureFlags", MultiSz({"beta"})); },
       {},
       {"BETA"},
       {"DEBUG loaded managed config HKLM\\SOFTWARE\\Policies\\halvorn"}},
      {"both values, normalised",
       [](const PolicyPrefix& p) {
         // " Nessus" and "nessus" become the same entry after trimming and lower-casing, so four
         // strings give three plugins.
         p.SetValue(kPolicies, "DisabledPlugins", MultiSz({" Nessus", "SAM ", "vpn", "nessus"}));
         p.SetValue(kPolicies, "FeatureFlags", MultiSz({" beta ", "Gamma"}));
       },
       {"nessus", "sam", "vpn"},
       {"BETA", "GAMMA"},
       {"DEBUG loaded managed config HKLM\\SOFTWARE\\Policies\\halvorn"}},
      {"plugins of the wrong type: flags not used",
       [](const PolicyPrefix& p) {
         p.SetValue(kPolicies, "DisabledPlugins", "REG_SZ\nnessus\n");
         p.SetValue(kPolicies, "FeatureFlags", MultiSz({"beta"}));
       },
       {},
       {},
       {"WARN failed to read managed config registry key HKLM\\SOFTWARE\\Policies\\halvorn +err"}},
      {"flags unreadable: plugins dropped too",
       [](const PolicyPrefix& p) {
         p.SetValue(kSoftware, "DisabledPlugins", MultiSz({"nessus"}));
         p.SetValue(kSoftware, "FeatureFlags", "REG_DWORD\n1\n");
       },
       {},
       {},
       {"WARN failed to read managed config registry key HKLM\\SOFTWARE\\halvorn +err"}},
      {"strange entries",
       [](const PolicyPrefix& p) {
         // The first three entries all trim to the empty string and collapse into one, which stays
         // in the set. The last one is wrapped in a no-break space and an em space, which are
         // trimmed like ordinary blanks.
         p.SetValue(kPolicies, "DisabledPlugins",
                    MultiSz({"", "   ", "\t", "\xC3\x89QUIPE", "\xC2\xA0wireguard\xE2\x80\x83"}));
       },
       {"", "\xC3\xA9quipe", "wireguard"},
       {},
       {"DEBUG loaded managed config HKLM\\SOFTWARE\\Policies\\halvorn"}},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    PolicyPrefix prefix;
    l.setup(prefix);
    LogCapture log;
    // Calls load() directly and not through the cached Get(), so each layout is really read. The
    // capture starts after the setup and sees only this load's records.
    const Config cfg = managedconfig::load();
    EXPECT_THAT(Sorted(cfg.disabledPlugins()), UnorderedElementsAreArray(l.plugins));
    EXPECT_THAT(Sorted(cfg.featureFlags()), UnorderedElementsAreArray(l.flags));
    EXPECT_EQ(Summaries(log), l.logs) << log.Text();
  }
}

TEST(Load, WarningCarriesTheReadError) {
  PolicyPrefix prefix;
  prefix.SetValue(kPolicies, "DisabledPlugins", "REG_SZ\nnessus\n");
  LogCapture log;
  managedconfig::load();
  // The key is expected bare because backslashes alone force no quotes, while err has spaces and
  // is quoted with its inner quotes escaped. The final break makes err the last attribute.
  EXPECT_THAT(log.Text(),
              HasSubstr(" key=HKLM\\SOFTWARE\\Policies\\halvorn err=\"read registry value "
                        "\\\"DisabledPlugins\\\": value is REG_SZ, not REG_MULTI_SZ\"\n"));
}

TEST(Load, ThousandsOfEntries) {
  PolicyPrefix prefix;
  std::vector<std::string> many;
  // i % 2500 produces each name twice, so 5000 padded entries must shrink to 2500; the last of
  // them is looked up in capitals below.
  for (int i = 0; i < 5000; ++i) many.push_back(" Plugin-" + std::to_string(i % 2500) + " ");
  prefix.SetValue(kPolicies, "DisabledPlugins", MultiSz(many));
  const Config cfg = managedconfig::load();
  EXPECT_EQ(cfg.disabledPlugins().size(), 2500u);
  EXPECT_TRUE(cfg.PluginDisabled("PLUGIN-2499"));
}

// Runs `fn` in a child process that holds no root rights (file modes then apply), answering its
// exit status.
int RunUnprivileged(const std::function<bool()>& fn) {
  // A failed expectation in the child would not reach the parent's gtest, so fn answers with a
  // bool that travels back as the exit status: 0 for true, 1 for false, 3 when the rights could
  // not be dropped.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to change first, since after setuid the process no longer has the right to
    // change it. _exit leaves without running the exit handlers and static destructors inherited
    // from the parent.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    ::_exit(fn() ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child ended by a signal answers 128 plus the signal number, for example 139 for signal 11,
  // so a crash is not taken for success.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Contrasts two refusals: a key that cannot be opened is passed over, while a value that cannot be
// read inside an opened key ends the search with an empty policy.
TEST(Load, RefusedKeyFolderFallsThroughToTheNextKey) {
  PolicyPrefix prefix;
  ::chmod(prefix.path().c_str(), 0755);
  // Both keys hold a different plugin, so the result tells which one was read. The prefix folder
  // itself was opened to other users above, as the child must be able to pass through it.
  prefix.SetValue(kPolicies, "DisabledPlugins", MultiSz({"nessus"}));
  prefix.SetValue(kSoftware, "DisabledPlugins", MultiSz({"vpn"}));
  ASSERT_EQ(::chmod(prefix.KeyDir(kPolicies).c_str(), 0), 0);
  EXPECT_EQ(RunUnprivileged([] {
              const Config cfg = managedconfig::load();
              return cfg.PluginDisabled("vpn") && !cfg.PluginDisabled("nessus");
            }),
            0);
  // A refused value (the key opens, the file does not) is a read failure: the empty policy.
  ::chmod(prefix.KeyDir(kPolicies).c_str(), 0755);
  ::chmod((prefix.KeyDir(kPolicies) + "/DisabledPlugins").c_str(), 0);
  // kSoftware still lists vpn at this point, so an empty set also proves that the load did not go
  // on to the second key.
  EXPECT_EQ(RunUnprivileged([] {
              const Config cfg = managedconfig::load();
              return cfg.disabledPlugins().empty();
            }),
            0);
}

// The installer values and the plugin list fail independently of each other: a broken value on one
// side leaves the other side in force.
TEST(Load, InstallerValuesAreReadBesideThePluginsWithoutEmptyingThem) {
  const struct {
    const char* name;
    std::function<void(const PolicyPrefix&)> setup;
    bool allow_unsigned;
    std::vector<std::string> publishers;
    // Whether the resulting policy must carry a read error in its unreadable field.
    bool unreadable;
    std::vector<std::string> plugins;
  } cases[] = {
      {"no installer values",
       [](const PolicyPrefix& p) { p.SetValue(kPolicies, "DisabledPlugins", MultiSz({"sam"})); },
       false,
       {},
       false,
       {"sam"}},
      {"publishers trimmed and lower-cased, blanks dropped, DWORD 1",
       [](const PolicyPrefix& p) {
         // Blank publishers are dropped, unlike blank plugin entries, which stay as an empty
         // string. The order of the list is kept and compared.
         p.SetValue(kPolicies, "InstallerPublishers", MultiSz({" Tenable, Inc. ", "  ", "CISCO"}));
         p.SetValue(kPolicies, "AllowUnsignedInstallers", "REG_DWORD\n1\n");
       },
       true,
       {"tenable, inc.", "cisco"},
       false,
       {}},
      {"DWORD 0 keeps the requirement",
       [](const PolicyPrefix& p) {
         p.SetValue(kPolicies, "AllowUnsignedInstallers", "REG_DWORD\n0\n");
       },
       false,
       {},
       false,
       {}},
      {"another type keeps the requirement",
       [](const PolicyPrefix& p) {
         // A value of another type counts as not set and is no read error, so unreadable stays
         // empty although the data is 1.
         p.SetValue(kPolicies, "AllowUnsignedInstallers", "REG_SZ\n1\n");
       },
       false,
       {},
       false,
       {}},
      {"unreadable publishers refuse installs, plugins still apply",
       [](const PolicyPrefix& p) {
         p.SetValue(kPolicies, "DisabledPlugins", MultiSz({"nessus"}));
         p.SetValue(kPolicies, "InstallerPublishers", "REG_SZ\nTenable\n");
         // Still read after the publishers have failed, which is why allow_unsigned is true next
         // to a set unreadable field.
         p.SetValue(kPolicies, "AllowUnsignedInstallers", "REG_DWORD\n1\n");
       },
       true,
       {},
       true,
       {"nessus"}},
      {"broken DWORD data refuses installs",
       [](const PolicyPrefix& p) {
         // The type is right but the data is no number; unlike a wrong type, this counts as a read
         // error.
         p.SetValue(kPolicies, "AllowUnsignedInstallers", "REG_DWORD\nyes\n");
       },
       false,
       {},
       true,
       {}},
      {"unreadable plugins keep the publisher list",
       [](const PolicyPrefix& p) {
         // The wrong type empties the plugin set, yet the publisher list beside it survives and
         // unreadable stays empty.
         p.SetValue(kPolicies, "DisabledPlugins", "REG_SZ\nnessus\n");
         p.SetValue(kPolicies, "InstallerPublishers", MultiSz({"Tenable"}));
       },
       false,
       {"tenable"},
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyPrefix prefix;
    prefix.MakeKey(kPolicies);
    c.setup(prefix);
    LogCapture log;
    const Config cfg = managedconfig::load();
    const InstallerPolicy& installer = *cfg.installerPolicy();
    EXPECT_EQ(installer.allow_unsigned, c.allow_unsigned);
    EXPECT_EQ(installer.publishers, c.publishers);
    EXPECT_EQ(installer.unreadable.has_value(), c.unreadable);
    EXPECT_THAT(Sorted(cfg.disabledPlugins()), UnorderedElementsAreArray(c.plugins));
    // Checked in one direction only: unreadable plugins log a warning too, although the installer
    // policy is then still readable.
    if (c.unreadable) {
      EXPECT_THAT(log.Text(), HasSubstr("failed to read managed config registry key"));
    }
  }
}

}  // namespace
}  // namespace halvorn::testing
