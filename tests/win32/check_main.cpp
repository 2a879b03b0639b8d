/*
 * Static registrars fill one list of cases before main starts, and main runs the matching ones in
 * turn. A check reports failure through a shared counter, not a return value: main clears it
 * before each case and reads it afterwards to choose the tally.
 */
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "check.h"

namespace halvorn::wintest {
namespace {

struct Case {
  const char* name;
  void (*fn)();
};

std::vector<Case>& Cases() {
  // Built on first use, so registrars in other source files can add cases whatever order static
  // initialisation takes.
  static std::vector<Case> cases;
  return cases;
}

int g_failures = 0;  // of the running case

}  // namespace

Registrar::Registrar(const char* name, void (*fn)()) {
  Cases().push_back({name, fn});
}

void Fail(const char* file, int line, const std::string& what) {
  ++g_failures;
  std::fprintf(stderr, "  %s:%d: %s\n", file, line, what.c_str());
}

}  // namespace halvorn::wintest

// ctest's SKIP_RETURN_CODE: a run that only skipped shows as skipped, not passed.
constexpr int kAllSkipped = 77;

int main(int argc, char** argv) {
  using namespace halvorn::wintest;
  const std::string prefix = argc > 1 ? argv[1] : "";
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  for (const Case& c : Cases()) {
    // Searching backwards from position 0 can match only at the start; an empty prefix matches
    // every name.
    if (std::string(c.name).rfind(prefix, 0) != 0) continue;
    g_failures = 0;
    std::fprintf(stderr, "[ RUN  ] %s\n", c.name);
    try {
      c.fn();
    } catch (const Skipped& s) {
      std::fprintf(stderr, "[ SKIP ] %s: %s\n", c.name, s.why.c_str());
      ++skipped;
      continue;
    } catch (const RequireFailed&) {
    } catch (const std::exception& e) {
      Fail(__FILE__, __LINE__, std::string("exception: ") + e.what());
    }
    std::fprintf(stderr, "[ %s ] %s\n", g_failures == 0 ? " OK " : "FAIL", c.name);
    (g_failures == 0 ? passed : failed)++;
  }
  std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
  // A prefix that matches no case leaves both counts 0 and returns 1.
  if (failed > 0 || passed + skipped == 0) return 1;
  return passed == 0 ? kAllSkipped : 0;
}
