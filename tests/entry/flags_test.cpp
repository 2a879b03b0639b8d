/*
 * Checks the command-line parser by its results: ParseOptions gets a program name and arguments
 * and answers with options or an exit code, plus the text for standard error. Tables pair
 * arguments with the expected outcome for failures and accepted forms. The usage text is pinned
 * word for word in a test of its own, because the failure and help tests compare against UsageText
 * itself and would not notice a change in its wording.
 */
#include "entry/flags.h"

#include <gtest/gtest.h>

namespace halvorn::entry {
namespace {

const std::string kProg = "/opt/halvorn/halvorn-pm";

// first_line holds the message alone; the test adds the newline and the usage text that must
// follow it.
struct FailCase {
  std::vector<std::string> args;
  std::string first_line;
};

TEST(Flags, FailuresPrintOneLineThenUsageAndExit2) {
  // An unknown flag is reported with one dash and without its value, so "--foo=1" is named as
  // -foo. Three dashes or an empty name are syntax errors instead, and there the argument is
  // quoted whole.
  const FailCase cases[] = {
      {{"-foo"}, "flag provided but not defined: -foo"},
      {{"--foo=1"}, "flag provided but not defined: -foo"},
      {{"-log-level"}, "flag needs an argument: -log-level"},
      {{"-install=maybe"}, "invalid boolean value \"maybe\" for -install: parse error"},
      {{"-uninstall=yes"}, "invalid boolean value \"yes\" for -uninstall: parse error"},
      {{"-install="}, "invalid boolean value \"\" for -install: parse error"},
      {{"---install"}, "bad flag syntax: ---install"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    const auto out = ParseOptions(kProg, c.args);
    EXPECT_FALSE(out.options.has_value()) << c.first_line;
    EXPECT_EQ(out.exit_code, 2) << c.first_line;
    EXPECT_EQ(out.stderr_text, c.first_line + "\n" + UsageText(kProg));
  }
}

TEST(Flags, HelpPrintsOnlyUsageAndExits0) {
  // The last form shows that a value attached to the help flag changes nothing.
  for (const std::string h : {"-h", "--h", "-help", "--help", "-h=x"}) {
    const auto out = ParseOptions(kProg, {h});
    EXPECT_FALSE(out.options.has_value()) << h;
    EXPECT_EQ(out.exit_code, 0) << h;
    EXPECT_EQ(out.stderr_text, UsageText(kProg)) << h;
  }
}

TEST(Flags, UsageTextListsOptionsAlphabetically) {
  EXPECT_EQ(UsageText("prog"),
            "Usage of prog:\n"
            "  -install\n"
            "    \tRegister the Windows service (requires elevation)\n"
            "  -log-level string\n"
            "    \tlog level: debug or info (default \"info\")\n"
            "  -socket-group string\n"
            "    \tPOSIX group that may connect to the helper's UDS. Distribution installers set "
            "this explicitly (Debian/Ubuntu: sudo, Fedora/RHEL: wheel). The default 'users' is "
            "preserved for dev / non-installer setups. (default \"users\")\n"
            "  -uninstall\n"
            "    \tRemove the Windows service (requires elevation)\n"
            "  -version\n"
            "    \tPrint the program's version and exit\n");
}

struct OkCase {
  std::vector<std::string> args;
  bool install, uninstall;
  std::string log_level, socket_group;
};

TEST(Flags, AcceptedForms) {
  // Parsing stops at the first argument that is not a flag, so -foo after "stop" is no error and
  // -install after "--" has no effect. A string flag takes the next argument whatever it looks
  // like: "-log-level", "-install" makes the level "-install" and leaves install false. A repeated
  // flag keeps its last value, and an odd or empty log level is passed on unchanged.
  const OkCase cases[] = {
      {{}, false, false, "info", "users"},
      {{"-install"}, true, false, "info", "users"},
      {{"--install", "-uninstall"}, true, true, "info", "users"},
      {{"-install=false", "-uninstall"}, false, true, "info", "users"},
      {{"-install=1"}, true, false, "info", "users"},
      {{"-install=t"}, true, false, "info", "users"},
      {{"-install=T"}, true, false, "info", "users"},
      {{"-install=TRUE"}, true, false, "info", "users"},
      {{"-install=True"}, true, false, "info", "users"},
      {{"-install=true", "-install=F"}, false, false, "info", "users"},
      {{"-install=0"}, false, false, "info", "users"},
      {{"-install=FALSE"}, false, false, "info", "users"},
      {{"-log-level=debug"}, false, false, "debug", "users"},
      {{"-log-level", "DEBUG"}, false, false, "DEBUG", "users"},
      {{"--log-level="}, false, false, "", "users"},
      {{"-log-level", "-install"}, false, false, "-install", "users"},
      {{"-socket-group=wheel"}, false, false, "info", "wheel"},
      {{"extra", "-install"}, false, false, "info", "users"},
      {{"-", "-install"}, false, false, "info", "users"},
      {{"--", "-install"}, false, false, "info", "users"},
      {{"-uninstall", "stop", "-foo"}, false, true, "info", "users"},
  };
  for (const auto& c : cases) {
    const auto out = ParseOptions(kProg, c.args);
    // Fatal, unlike the checks below, because they dereference options.
    ASSERT_TRUE(out.options.has_value()) << out.stderr_text;
    EXPECT_EQ(out.options->install, c.install);
    EXPECT_EQ(out.options->uninstall, c.uninstall);
    EXPECT_EQ(out.options->log_level, c.log_level);
    EXPECT_EQ(out.options->socket_group, c.socket_group);
    EXPECT_EQ(out.stderr_text, "");
  }
}

}  // namespace
}  // namespace halvorn::entry
