#ifndef LUMORA_TEST_CHECK_H
#define LUMORA_TEST_CHECK_H

/* Minimal assertion helpers: a failed check is reported and counted, the run goes on. */
#define CHECK(cond) check_true((cond) != 0, #cond, __FILE__, __LINE__)
#define CHECK_STR(actual, expected) check_str((actual), (expected), #actual, __FILE__, __LINE__)
/* A check whose failure leaves nothing more to learn: the group returns, instead of running into
   one timeout after another. */
#define REQUIRE(cond)                                                \
  do {                                                               \
    if (!check_true((cond) != 0, #cond, __FILE__, __LINE__)) return; \
  } while (0)

/* Answers ok. */
int check_true(int ok, const char* what, const char* file, int line);
void check_str(const char* actual, const char* expected, const char* what, const char* file,
               int line);
/* Prints the tally and answers the process exit code. */
int check_finish(const char* group);

#endif
