// The rotating log file's contract (platform/files/log_file.h), one source for both backends: at
// most the given number of files, none past its size but for a single longer record, the newest
// records in the file itself and the oldest gone first; appending to what a restart finds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files/log_file.h"
#include "support/contract_fixture.h"

namespace halvorn::testing {
namespace {

using contract::ScratchFolder;
using platform::RotatingLogFile;

std::string Record(int i) {
  return "record " + std::to_string(i) + " ....\n";  // 16 bytes for i < 10, 17 after
}

TEST(LogFileContract, RotatesBySizeKeepingAtMostTheGivenFiles) {
  ScratchFolder d;
  const std::string logs = d / "halvorn-pm\\logs";
  {
    auto log = RotatingLogFile::Open(logs, "halvorn-pm.log", 40, 3);
    ASSERT_TRUE(log.ok()) << log.error().Text();
    // Two records fit in 40 bytes; the third starts a new file.
    for (int i = 0; i < 12; ++i) ASSERT_FALSE(log.value()->Write(Record(i))) << i;
  }
  EXPECT_EQ(d.List("halvorn-pm\\logs"),
            (std::vector<std::string>{"halvorn-pm.log", "halvorn-pm.log.1", "halvorn-pm.log.2"}));
  EXPECT_EQ(d.ReadFile("halvorn-pm\\logs\\halvorn-pm.log"), Record(10) + Record(11));
  EXPECT_EQ(d.ReadFile("halvorn-pm\\logs\\halvorn-pm.log.1"), Record(8) + Record(9));
  EXPECT_EQ(d.ReadFile("halvorn-pm\\logs\\halvorn-pm.log.2"), Record(6) + Record(7));

  // A restart appends to the file it finds, and rotates it when full; a record longer than the
  // limit goes whole into a file of its own.
  auto again = RotatingLogFile::Open(logs, "halvorn-pm.log", 40, 3);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  ASSERT_FALSE(again.value()->Write(Record(12)));
  const std::string big(100, 'x');
  ASSERT_FALSE(again.value()->Write(big + "\n"));
  ASSERT_FALSE(again.value()->Write(Record(13)));
  again.value().reset();
  EXPECT_EQ(d.ReadFile("halvorn-pm\\logs\\halvorn-pm.log"), Record(13));
  EXPECT_EQ(d.ReadFile("halvorn-pm\\logs\\halvorn-pm.log.1"), big + "\n");
  EXPECT_EQ(d.ReadFile("halvorn-pm\\logs\\halvorn-pm.log.2"), Record(12));
  EXPECT_EQ(d.List("halvorn-pm\\logs").size(), 3u);
}

// What stands at the log's name where the folder is the helper's own is never followed: a link
// there would send the service's records (and its writes) elsewhere.
TEST(LogFileContract, AFolderAtTheNameIsRefused) {
  ScratchFolder d;
  d.MakeFolder("logs\\halvorn-pm.log");
  auto log = RotatingLogFile::Open(d / "logs", "halvorn-pm.log", 40, 3);
  EXPECT_FALSE(log.ok());
}

}  // namespace
}  // namespace halvorn::testing
