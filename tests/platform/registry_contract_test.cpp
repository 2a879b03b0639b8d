// The registry reader's contract (platform/registry.h), one source for both backends: the POSIX
// stand-in's value files and the Windows registry (support/contract_fixture.h).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "support/contract_fixture.h"

namespace halvorn::testing {
namespace {

using contract::ScratchRegistryKey;
using platform::RegistryKey;
using platform::RegistryRoot;

// Folds ASCII letters only, so 'K' becomes 'k', while digits, backslashes and the bytes of UTF-8
// sequences pass through unchanged.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Each list is written under its own name and must come back with equal strings in equal order,
// spaces around " Nessus " and non-ASCII bytes included.
TEST(RegistryContract, MultiStringsReadBackInStoredOrder) {
  ScratchRegistryKey k;
  const struct {
    const char* name;
    std::vector<std::string> strings;
  } cases[] = {
      {"Plain", {" Nessus ", "sam", "vpn"}},
      {"Unicode", {"\xC3\x84rger", "\xE2\x80\x94"}},
      {"Empty", {}},
      {"InnerEmpty", {"a", "", "b"}},  // only the list's terminating empty string goes
  };
  // Every value is stored before the key is opened; the one open key then serves all the reads
  // below.
  for (const auto& c : cases) k.SetMultiString(c.name, c.strings);
  auto key = RegistryKey::OpenForQuery(RegistryRoot::kLocalMachine, k.path());
  ASSERT_TRUE(key.ok()) << key.error().Text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = key.value().ReadMultiString(c.name);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got.value(), c.strings);
  }
}

TEST(RegistryContract, DwordValues) {
  ScratchRegistryKey k;
  // The value's name is built from its decimal form, so 0xFFFFFFFF is stored as "D4294967295". The
  // reading loop rebuilds the names the same way, so both lists of numbers must stay equal.
  for (const uint32_t v : {0u, 7u, 0xFFFFFFFFu}) k.SetDword("D" + std::to_string(v), v);
  auto key = RegistryKey::OpenForQuery(RegistryRoot::kLocalMachine, k.path());
  ASSERT_TRUE(key.ok()) << key.error().Text();
  for (const uint32_t v : {0u, 7u, 0xFFFFFFFFu}) {
    const auto got = key.value().ReadDword("D" + std::to_string(v));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // The reader's result is an optional, so a stored 0 must come back as a present 0 and not as
    // nothing set.
    EXPECT_EQ(got.value(), std::optional<uint32_t>(v));
  }
}

// A missing value reads as nothing set; one of another type is an error for a list and
// nothing set for a number.
TEST(RegistryContract, MissingValuesAndOtherTypes) {
  // One value of each type, so that each reader meets the two types that are not its own.
  ScratchRegistryKey k;
  k.SetString("Single", "nessus");
  k.SetDword("Number", 1);
  k.SetMultiString("List", {"vpn"});
  auto key = RegistryKey::OpenForQuery(RegistryRoot::kLocalMachine, k.path());
  ASSERT_TRUE(key.ok()) << key.error().Text();
  const auto& r = key.value();

  // An absent list is a success with no strings, the same result as a list stored empty.
  const auto missing_list = r.ReadMultiString("Absent");
  ASSERT_TRUE(missing_list.ok()) << missing_list.error().Text();
  EXPECT_TRUE(missing_list.value().empty());
  const auto missing_number = r.ReadDword("Absent");
  ASSERT_TRUE(missing_number.ok()) << missing_number.error().Text();
  EXPECT_EQ(missing_number.value(), std::nullopt);

  // The error names both the value and its actual type: for "Single" it ends in "value is REG_SZ,
  // not REG_MULTI_SZ".
  for (const auto& [name, type] :
       {std::pair{"Single", "REG_SZ"}, std::pair{"Number", "REG_DWORD"}}) {
    const auto got = r.ReadMultiString(name);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().Text(), "read registry value \"" + std::string(name) + "\": value is " +
                                      type + ", not REG_MULTI_SZ");
  }
  // Unlike the list reader, the number reader succeeds on a foreign type and gives the same
  // nullopt as for an absent value.
  for (const char* name : {"Single", "List"}) {
    const auto got = r.ReadDword(name);
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().Text();
    EXPECT_EQ(got.value(), std::nullopt) << name;
  }
}

// Key and value names match the way the registry matches them: without regard to case.
TEST(RegistryContract, NamesMatchWithoutRegardToCase) {
  ScratchRegistryKey k;
  k.SetMultiString("DisabledPlugins", {"vpn"});
  k.SetDword("Level", 3);
  // Only the path given to the open call is lowered; the key was created under k.path() as it
  // stands. The value names below differ from the stored ones in both directions, one all upper
  // case and one all lower case.
  auto key = RegistryKey::OpenForQuery(RegistryRoot::kLocalMachine, Lower(k.path()));
  ASSERT_TRUE(key.ok()) << key.error().Text();
  const auto list = key.value().ReadMultiString("DISABLEDPLUGINS");
  ASSERT_TRUE(list.ok()) << list.error().Text();
  EXPECT_EQ(list.value(), std::vector<std::string>{"vpn"});
  const auto level = key.value().ReadDword("level");
  ASSERT_TRUE(level.ok()) << level.error().Text();
  EXPECT_EQ(level.value(), std::optional<uint32_t>(3));
}

TEST(RegistryContract, MissingKeyKeepsTheSystemCode) {
  ScratchRegistryKey k;  // a registry to look in
  // The parent key exists, so only the last part of the path is missing.
  const std::string path = k.path() + "\\never-created";
  const auto key = RegistryKey::OpenForQuery(RegistryRoot::kLocalMachine, path);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().SysCode(), contract::NotFoundCode());
  // rfind with position 0 can match at the start only, which makes this a prefix check. What
  // follows the colon is left open; it is printed if the check fails.
  EXPECT_EQ(key.error().Text().rfind("open registry key HKEY_LOCAL_MACHINE\\" + path + ": ", 0), 0u)
      << key.error().Text();
}

}  // namespace
}  // namespace halvorn::testing
