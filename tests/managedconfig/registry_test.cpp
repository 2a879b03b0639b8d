// The registry reader's POSIX stand-in: folders for keys, files for values.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "managedconfig/policy_prefix.h"

namespace halvorn::testing {
namespace {

using platform::RegistryKey;
using platform::RegistryRoot;

// Exercises RegistryKey on a folder tree under a temporary prefix. A test creates its PolicyPrefix
// first, since that points HALVORN_PREFIX at the tree, then lays out keys and values, opens a key
// with OpenForQuery and, where that succeeds, reads through ReadMultiString. The outcomes are a
// list of strings, an empty list for a value that is absent, or an error whose text or system code
// is compared. The variable belongs to the whole process, so these tests must not run side by side
// in threads.
TEST(RegistryReader, ReadsMultiStringValuesAndRefusesOtherTypes) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::vector<std::string>> want;  // nullopt: an error
  };
  // The type line decides, and it must match exactly: alone it means an empty list, but an empty
  // file has no type and is an error. After it, a line break ends an entry rather than starting
  // another, so "sam\n" adds one string, while a bare "\n" adds an empty one.
  const std::vector<Case> cases = {
      {"two strings", "REG_MULTI_SZ\nnessus\nvpn\n", {{"nessus", "vpn"}}},
      {"no final line break", "REG_MULTI_SZ\nnessus\nvpn", {{"nessus", "vpn"}}},
      {"empty list", "REG_MULTI_SZ\n", {{}}},
      {"type line only", "REG_MULTI_SZ", {{}}},
      {"empty and blank strings kept", "REG_MULTI_SZ\n\n  \nsam\n", {{"", "  ", "sam"}}},
      {"non-ASCII",
       "REG_MULTI_SZ\nN\xC3\xA9ssus\n\xE2\x80\x83vpn\n",
       {{"N\xC3\xA9ssus", "\xE2\x80\x83vpn"}}},
      {"single string", "REG_SZ\nnessus\n", std::nullopt},
      {"expandable string", "REG_EXPAND_SZ\nnessus\n", std::nullopt},
      {"number", "REG_DWORD\n1\n", std::nullopt},
      {"empty file", "", std::nullopt},
      {"unknown type", "nessus\nvpn\n", std::nullopt},
      {"type in lower case", "reg_multi_sz\nnessus\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round, so no case can read the value file of the one before.
    PolicyPrefix prefix;
    prefix.SetValue("SOFTWARE\\halvorn", "DisabledPlugins", c.content);
    auto key = RegistryKey::OpenForQuery(RegistryRoot::kLocalMachine, "SOFTWARE\\halvorn");
    ASSERT_TRUE(key.ok()) << key.error().Text();
    auto got = key.value().ReadMultiString("DisabledPlugins");
    if (!c.want) {
      ASSERT_FALSE(got.ok());
      // rfind with position 0 matches only at the start, which makes this a prefix check; the
      // reason after the prefix differs from case to case.
      EXPECT_EQ(got.error().Text().rfind("read registry value \"DisabledPlugins\": ", 0), 0u)
          << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got.value(), *c.want);
  }
}

TEST(RegistryReader, WrongTypeErrorNamesTheType) {
  PolicyPrefix prefix;
  prefix.SetValue("SOFTWARE\\halvorn", "DisabledPlugins", "REG_SZ\nnessus\n");
  auto key = RegistryKey::OpenForQuery(RegistryRoot::kLocalMachine, "SOFTWARE\\halvorn");
  ASSERT_TRUE(key.ok());
  auto got = key.value().ReadMultiString("DisabledPlugins");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "read registry value \"DisabledPlugins\": value is REG_SZ, not REG_MULTI_SZ");
}

TEST(RegistryReader, MissingValueIsAnEmptyList) {
  PolicyPrefix prefix;
  prefix.MakeKey("SOFTWARE\\halvorn");
  prefix.MakeKey("SOFTWARE\\halvorn\\FeatureFlags");  // a subkey is not a value
  auto key = RegistryKey::OpenForQuery(RegistryRoot::kLocalMachine, "SOFTWARE\\halvorn");
  ASSERT_TRUE(key.ok());
  for (const char* name : {"DisabledPlugins", "FeatureFlags"}) {
    auto got = key.value().ReadMultiString(name);
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().Text();
    EXPECT_TRUE(got.value().empty()) << name;
  }
}

TEST(RegistryReader, NamesMatchWithoutRegardToAsciiCase) {
  PolicyPrefix prefix;
  // Spelled out by hand because KeyDir always writes HKEY_LOCAL_MACHINE in capitals, and here the
  // root's folder has to differ in case as well.
  const std::string dir = prefix.path() + "/registry/hkey_local_machine/Software/POLICIES/Halvorn/";
  WriteFile(dir + "disabledplugins", MultiSz({"vpn"}));
  auto key = RegistryKey::OpenForQuery(RegistryRoot::kLocalMachine, "SOFTWARE\\Policies\\halvorn");
  ASSERT_TRUE(key.ok()) << key.error().Text();
  auto got = key.value().ReadMultiString("DisabledPlugins");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), std::vector<std::string>{"vpn"});

  // With two spellings present, the exact one wins.
  WriteFile(dir + "DisabledPlugins", MultiSz({"sam"}));
  // Reads through the key opened before the second file was written, so the name has to be looked
  // up again at each read.
  got = key.value().ReadMultiString("DisabledPlugins");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), std::vector<std::string>{"sam"});
}

TEST(RegistryReader, OpenFailures) {
  PolicyPrefix prefix;
  prefix.MakeKey("SOFTWARE\\halvorn");
  WriteFile(prefix.KeyDir("SOFTWARE\\Policies"), "not a folder");
  // A real folder at the place where "SOFTWARE\..\..\outside" would lead: up from SOFTWARE to the
  // root key, up again to registry, then down. Without it, ENOENT would not show that ".." is
  // refused.
  WriteFile(prefix.path() + "/registry/outside/DisabledPlugins", MultiSz({"nessus"}));
  struct Case {
    const char* path;
    int code;
  };
  // The second path runs through the plain file written above and must still give ENOENT, not
  // ENOTDIR. The last would name an existing key if "." were accepted.
  for (const Case c :
       {Case{"SOFTWARE\\nothing", ENOENT}, Case{"SOFTWARE\\Policies\\halvorn", ENOENT},
        Case{"SOFTWARE\\..\\..\\outside", ENOENT}, Case{"SOFTWARE\\halvorn\\.", ENOENT}}) {
    SCOPED_TRACE(c.path);
    auto key = RegistryKey::OpenForQuery(RegistryRoot::kLocalMachine, c.path);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().SysCode(), c.code);
    EXPECT_EQ(key.error().Text(), std::string("open registry key HKEY_LOCAL_MACHINE\\") + c.path +
                                      ": no such file or directory");
  }
  // No registry folder at all.
  PolicyPrefix empty;
  // The newer prefix is now in force. The two are destroyed in reverse order, so the first one's
  // path is put back before the original value is.
  auto key = RegistryKey::OpenForQuery(RegistryRoot::kLocalMachine, "SOFTWARE\\halvorn");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().SysCode(), ENOENT);
}

}  // namespace
}  // namespace halvorn::testing
