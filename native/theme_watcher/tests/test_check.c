/*
 * Keeps one tally of checks and failures per process. Failures are printed and flushed at once, so
 * they are not lost in a buffer if the process dies later.
 */
#include "test_check.h"

#include <stdio.h>
#include <string.h>

static int checks;
static int failures;

int check_true(int ok, const char* what, const char* file, int line) {
  ++checks;
  if (ok) return 1;
  ++failures;
  printf("%s:%d: check failed: %s\n", file, line, what);
  fflush(stdout);
  return 0;
}

void check_str(const char* actual, const char* expected, const char* what, const char* file,
               int line) {
  ++checks;
  if (strcmp(actual, expected) == 0) return;
  ++failures;
  printf("%s:%d: %s\n  got:      \"%s\"\n  expected: \"%s\"\n", file, line, what, actual, expected);
  fflush(stdout);
}

int check_finish(const char* group) {
  printf("%s: %d checks, %d failed\n", group, checks, failures);
  /* A group that made no check at all also answers 1. */
  return failures == 0 && checks > 0 ? 0 : 1;
}
