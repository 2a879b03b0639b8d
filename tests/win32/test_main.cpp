// The main of the Windows test programs. ctest runs one suite per test (--gtest_filter=Suite.*),
// so outcomes GoogleTest's own main reports as success are told apart here: a filter that
// selects nothing fails, and so does one that leaves out a test of the files it selects from (a
// misnamed or renamed suite must not pass silently); a run whose every selected test skipped
// exits with ctest's SKIP_RETURN_CODE, so it shows as skipped, not passed.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <string_view>

namespace {

constexpr int kAllSkipped = 77;

bool Disabled(std::string_view name) {
  return name.starts_with("DISABLED_");
}

// Tests that the filter left out although they sit in a file the filter selected from.
int CountLeftOut(const ::testing::UnitTest& run) {
  std::set<std::string> files;
  for (int i = 0; i < run.total_test_suite_count(); ++i) {
    const auto& suite = *run.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const auto& test = *suite.GetTestInfo(j);
      if (test.should_run()) files.insert(test.file());
    }
  }
  int left_out = 0;
  for (int i = 0; i < run.total_test_suite_count(); ++i) {
    const auto& suite = *run.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const auto& test = *suite.GetTestInfo(j);
      if (test.should_run() || !files.contains(test.file())) continue;
      if (Disabled(suite.name()) || Disabled(test.name())) continue;
      std::fprintf(stderr, "%s.%s (%s) is not in this group's suite\n", suite.name(), test.name(),
                   test.file());
      ++left_out;
    }
  }
  return left_out;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  const auto& run = *::testing::UnitTest::GetInstance();
  if (GTEST_FLAG_GET(list_tests)) return rc;
  if (run.test_to_run_count() == 0) {
    std::fprintf(stderr, "no test matches the filter\n");
    return 1;
  }
  if (CountLeftOut(run) > 0) return 1;
  if (rc == 0 && run.skipped_test_count() == run.test_to_run_count()) return kAllSkipped;
  return rc;
}
