#include "handler/installer_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/files/paths.h"
#include "support/fake_tools.h"
#include "support/signed_msi.h"
#include "support/temp_dir.h"

namespace halvorn::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

TEST(InstallerLogNameTest, UtcTimeToTheMillisecond) {
  struct Case {
    int64_t ms_since_epoch;
    const char* want;
  } cases[] = {
      {0, "msiexec-InstallSamAgent-19700101T000000.000Z.log"},
      // 2024-02-29 23:59:59.007 UTC: a leap day, and milliseconds below ten.
      {1709251199007, "msiexec-InstallSamAgent-20240229T235959.007Z.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handler::installerLogName("InstallSamAgent",
                                        system_clock::time_point(milliseconds(c.ms_since_epoch))),
              c.want);
  }
}

class InstallerLogTest : public ::testing::Test {
 protected:
  std::string folder() const { return platform::NativePath(platform::kLogFolder); }
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.insert(e.path().filename());
    return names;
  }

  TempDir prefix_;
  ScopedEnv prefix_env_{"HALVORN_PREFIX", prefix_.path()};
};

TEST_F(InstallerLogTest, KeepsTheNewestLogsWithTheNewOne) {
  // The first call makes the folder, for the helper alone: a verbose log holds every property.
  auto first = handler::newInstallerLog("InstallNessusAgent");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_THAT(first.value(), MatchesRegex(InstallerLogRegex("InstallNessusAgent")));
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // 25 logs of three methods, in time order by their names' times, not by the names as a whole;
  // and files that are not installer logs.
  const char* methods[] = {"InstallSamAgent", "InstallCiscoSecureClient", "InstallNessusAgent"};
  std::vector<std::string> logs;
  for (int i = 0; i < 25; ++i) {
    logs.push_back(handler::installerLogName(
        methods[i % 3], system_clock::time_point(milliseconds(1700000000000 + i * 1000))));
    WriteFile(folder() + "/" + logs.back(), "log");
  }
  const std::set<std::string> others = {"notes.txt", "msiexec-InstallSamAgent-yesterday.log",
                                        "msiexec-19700101T000000.000Z.log"};
  for (const auto& name : others) WriteFile(folder() + "/" + name, "x");

  auto path = handler::newInstallerLog("InstallSamAgent");
  ASSERT_TRUE(path.ok()) << path.error().Text();
  // The new log is not made here (msiexec makes it): 19 old ones stay beside it.
  std::set<std::string> want(others);
  want.insert(logs.begin() + 6, logs.end());
  EXPECT_EQ(Files(), want);

  // Every run gets a log of its own, also within one millisecond.
  auto again = handler::newInstallerLog("InstallSamAgent");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_NE(again.value(), path.value());
}

}  // namespace
}  // namespace halvorn::testing
