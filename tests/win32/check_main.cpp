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

int main(int argc, char** argv) {
  using namespace halvorn::wintest;
  const std::string prefix = argc > 1 ? argv[1] : "";
  int passed = 0;
  int failed = 0;
  for (const Case& c : Cases()) {
    if (std::string(c.name).rfind(prefix, 0) != 0) continue;
    g_failures = 0;
    std::fprintf(stderr, "[ RUN  ] %s\n", c.name);
    try {
      c.fn();
    } catch (const RequireFailed&) {
    } catch (const std::exception& e) {
      Fail(__FILE__, __LINE__, std::string("exception: ") + e.what());
    }
    std::fprintf(stderr, "[ %s ] %s\n", g_failures == 0 ? " OK " : "FAIL", c.name);
    (g_failures == 0 ? passed : failed)++;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 && passed > 0 ? 0 : 1;
}
