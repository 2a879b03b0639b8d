// The main of the Windows test programs. ctest runs one suite per test (--gtest_filter=Suite.*),
// so two outcomes GoogleTest's own main reports as success are told apart here: a filter that
// selects nothing fails (a misnamed suite must not pass silently), and a run whose every selected
// test skipped exits with ctest's SKIP_RETURN_CODE, so it shows as skipped, not passed.
#include <gtest/gtest.h>

#include <cstdio>

namespace {

constexpr int kAllSkipped = 77;

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  const auto& run = *::testing::UnitTest::GetInstance();
  if (run.test_to_run_count() == 0) {
    std::fprintf(stderr, "no test matches the filter\n");
    return 1;
  }
  if (rc == 0 && run.skipped_test_count() == run.test_to_run_count()) return kAllSkipped;
  return rc;
}
