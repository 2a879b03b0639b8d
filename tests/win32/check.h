#pragma once

// A small check harness for the Windows unit tests (GoogleTest is not cross-built). A case is a
// function registered with TEST_CASE; CHECK and CHECK_EQ record a failure and go on, REQUIRE ends
// the case (the _MSG forms add a message), SKIP(why) skips it. The program runs the cases whose
// name starts with its first argument (all without one) and ends with the line "N passed, N failed,
// N skipped".
#include <functional>
#include <sstream>
#include <string>

namespace halvorn::wintest {

struct Registrar {
  Registrar(const char* name, void (*fn)());
};

// Records a failed check at file:line with a message.
void Fail(const char* file, int line, const std::string& what);

struct RequireFailed {};
// Thrown by SKIP: the case cannot run here; counted apart from passes and failures.
struct Skipped {
  std::string why;
};

template <class A, class B>
std::string DescribeMismatch(const char* a_expr, const char* b_expr, const A& a, const B& b) {
  std::ostringstream s;
  s << a_expr << " == " << b_expr << "\n    left:  " << a << "\n    right: " << b;
  return s.str();
}

}  // namespace halvorn::wintest

#define HW_CONCAT2(a, b) a##b
#define HW_CONCAT(a, b) HW_CONCAT2(a, b)

#define TEST_CASE(name)                                                          \
  static void name();                                                            \
  static const ::halvorn::wintest::Registrar HW_CONCAT(reg_, name)(#name, name); \
  static void name()

#define CHECK(cond)                                                                \
  do {                                                                             \
    if (!(cond)) ::halvorn::wintest::Fail(__FILE__, __LINE__, "CHECK(" #cond ")"); \
  } while (0)

#define CHECK_MSG(cond, msg)                                    \
  do {                                                          \
    if (!(cond)) {                                              \
      std::ostringstream hw_s;                                  \
      hw_s << "CHECK(" #cond "): " << msg;                      \
      ::halvorn::wintest::Fail(__FILE__, __LINE__, hw_s.str()); \
    }                                                           \
  } while (0)

#define CHECK_EQ(a, b)                                                                    \
  do {                                                                                    \
    const auto hw_a = (a);                                                                \
    const auto hw_b = (b);                                                                \
    if (!(hw_a == hw_b)) {                                                                \
      ::halvorn::wintest::Fail(__FILE__, __LINE__,                                        \
                               ::halvorn::wintest::DescribeMismatch(#a, #b, hw_a, hw_b)); \
    }                                                                                     \
  } while (0)

#define SKIP(why)                     \
  throw ::halvorn::wintest::Skipped { \
    why                               \
  }

#define REQUIRE_MSG(cond, msg)                                  \
  do {                                                          \
    if (!(cond)) {                                              \
      std::ostringstream hw_s;                                  \
      hw_s << "REQUIRE(" #cond "): " << msg;                    \
      ::halvorn::wintest::Fail(__FILE__, __LINE__, hw_s.str()); \
      throw ::halvorn::wintest::RequireFailed{};                \
    }                                                           \
  } while (0)

#define REQUIRE(cond)                                                     \
  do {                                                                    \
    if (!(cond)) {                                                        \
      ::halvorn::wintest::Fail(__FILE__, __LINE__, "REQUIRE(" #cond ")"); \
      throw ::halvorn::wintest::RequireFailed{};                          \
    }                                                                     \
  } while (0)
