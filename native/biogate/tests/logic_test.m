// Logic of authenticateWithTouchID against scripted framework stand-ins.
// Usage: biogate_logic_test GROUP, where GROUP is one of the names in `groups` below.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "biogate.h"
#include "standins.h"

static int failures;

#define CHECK(condition, ...)                                                 \
  do {                                                                        \
    if (!(condition)) {                                                       \
      failures++;                                                             \
      fprintf(stderr, "%s:%d: failed: %s: ", __FILE__, __LINE__, #condition); \
      fprintf(stderr, __VA_ARGS__);                                           \
      fputc('\n', stderr);                                                    \
    }                                                                         \
  } while (0)

static const long kBiometrics = 1;  // LAPolicyDeviceOwnerAuthenticationWithBiometrics
static const char* const kRefusalPrefix = "Cannot evaluate policy: ";

typedef struct {
  bool result;
  double elapsed_ms;
} Outcome;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// One call; afterwards every object the call created must have been released.
static Outcome call(const char* label, const char* reason) {
  long created_before = bg_objects_created();
  double start = now_ms();
  bool result = authenticateWithTouchID(reason);
  Outcome outcome = {result, now_ms() - start};
  bg_join_replies();
  CHECK(bg_objects_created() > created_before, "%s: the call created no object", label);
  CHECK(bg_objects_alive() == 0, "%s: %ld objects never released", label, bg_objects_alive());
  return outcome;
}

static BGContextScript refusing(long code) {
  // A delay that would show if the refusal path waited for a reply anyway.
  return (BGContextScript){.can_evaluate = false, .error_code = code, .delay_ms = 1000};
}

static BGContextScript replying(bool success, long code, unsigned delay_ms) {
  return (BGContextScript){
      .can_evaluate = true, .success = success, .error_code = code, .delay_ms = delay_ms};
}

static void refusal(void) {
  static const struct {
    const char* label;
    long code;
  } cases[] = {
      {"no sensor", -6},
      {"not enrolled", -7},
      {"locked out", -8},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    bg_reset();
    bg_script_context(refusing(cases[i].code));
    Outcome outcome = call(cases[i].label, "Confirm the change");
    const BGRecord* r = bg_record();
    CHECK(!outcome.result, "%s: authenticated", cases[i].label);
    CHECK(outcome.elapsed_ms < 500, "%s: took %.0f ms", cases[i].label, outcome.elapsed_ms);
    CHECK(r->policy_checks == 1 && r->checked_policy[0] == kBiometrics, "%s: %d checks, policy %ld",
          cases[i].label, r->policy_checks, r->checked_policy[0]);
    CHECK(r->evaluations == 0, "%s: prompted anyway", cases[i].label);
    char expected[BG_MAX_TEXT];
    snprintf(expected, sizeof expected, "%sError Domain=com.apple.LocalAuthentication Code=%ld",
             kRefusalPrefix, cases[i].code);
    CHECK(r->log_lines == 1, "%s: %d log lines", cases[i].label, r->log_lines);
    CHECK(strcmp(r->log[0], expected) == 0, "%s: logged \"%s\"", cases[i].label, r->log[0]);
  }
}

static void reply(void) {
  static const struct {
    const char* label;
    bool success;
    long code;
    bool expected;
  } cases[] = {
      {"recognised", true, 0, true},
      {"no match", false, -1, false},
      {"user cancel", false, -2, false},
      {"system cancel", false, -4, false},
  };
  const unsigned delay_ms = 100;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    bg_reset();
    bg_script_context(replying(cases[i].success, cases[i].code, delay_ms));
    Outcome outcome = call(cases[i].label, "Confirm the change");
    const BGRecord* r = bg_record();
    CHECK(outcome.result == cases[i].expected, "%s: answered %d", cases[i].label, outcome.result);
    // Returning before the reply arrived would read the flag too early.
    CHECK(outcome.elapsed_ms >= delay_ms - 5, "%s: returned after %.0f ms", cases[i].label,
          outcome.elapsed_ms);
    CHECK(r->policy_checks == 1 && r->checked_policy[0] == kBiometrics, "%s: %d checks, policy %ld",
          cases[i].label, r->policy_checks, r->checked_policy[0]);
    CHECK(r->evaluations == 1 && r->evaluated_policy[0] == kBiometrics,
          "%s: %d evaluations, policy %ld", cases[i].label, r->evaluations, r->evaluated_policy[0]);
    CHECK(strcmp(r->reasons[0], "Confirm the change") == 0, "%s: reason \"%s\"", cases[i].label,
          r->reasons[0]);
    CHECK(r->log_lines == 0, "%s: logged \"%s\"", cases[i].label, r->log[0]);
  }
}

static void non_ascii_reason(void) {
  static const char* const reasons[] = {
      "Bekräfta köpet – “Pro” für 9,99 €",
      "指紋で確認してください 🔐",
  };
  for (size_t i = 0; i < sizeof reasons / sizeof reasons[0]; i++) {
    bg_reset();
    bg_script_context(replying(true, 0, 10));
    Outcome outcome = call(reasons[i], reasons[i]);
    const BGRecord* r = bg_record();
    CHECK(outcome.result, "%s: not authenticated", reasons[i]);
    CHECK(r->evaluations == 1 && strcmp(r->reasons[0], reasons[i]) == 0,
          "%s: the context was shown \"%s\"", reasons[i], r->reasons[0]);
  }
}

static void successive_calls(void) {
  static const bool orders[][2] = {{true, false}, {false, true}};
  for (size_t i = 0; i < sizeof orders / sizeof orders[0]; i++) {
    bg_reset();
    // The first reply is slow and the second immediate, so a shared flag would show.
    bg_script_context(replying(orders[i][0], orders[i][0] ? 0 : -2, 60));
    bg_script_context(replying(orders[i][1], orders[i][1] ? 0 : -2, 0));
    Outcome first = call("first call", "first");
    Outcome second = call("second call", "second");
    const BGRecord* r = bg_record();
    CHECK(first.result == orders[i][0] && second.result == orders[i][1],
          "order %zu: answered %d then %d", i, first.result, second.result);
    CHECK(r->contexts_created == 2, "order %zu: %d contexts", i, r->contexts_created);
    CHECK(r->evaluations == 2 && r->evaluating_context[0] == 0 && r->evaluating_context[1] == 1,
          "order %zu: %d evaluations, contexts %d and %d", i, r->evaluations,
          r->evaluating_context[0], r->evaluating_context[1]);
    CHECK(strcmp(r->reasons[0], "first") == 0 && strcmp(r->reasons[1], "second") == 0,
          "order %zu: reasons \"%s\", \"%s\"", i, r->reasons[0], r->reasons[1]);
  }
}

// Reasons the framework would raise on: answered as not confirmed, without a prompt.
static void unusable_reason(void) {
  static const struct {
    const char* label;
    const char* reason;
  } cases[] = {
      {"null", NULL},
      {"empty", ""},
      {"invalid UTF-8", "Confirm \xC3\x28 change"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    bg_reset();
    bg_script_context(replying(true, 0, 0));
    Outcome outcome = call(cases[i].label, cases[i].reason);
    const BGRecord* r = bg_record();
    CHECK(!outcome.result, "%s: authenticated", cases[i].label);
    CHECK(r->evaluations == 0, "%s: prompted", cases[i].label);
    CHECK(r->log_lines == 0, "%s: logged \"%s\"", cases[i].label, r->log[0]);
  }
}

static const struct {
  const char* name;
  void (*run)(void);
} groups[] = {
    {"refusal", refusal},
    {"reply", reply},
    {"non_ascii_reason", non_ascii_reason},
    {"successive_calls", successive_calls},
    {"unusable_reason", unusable_reason},
};

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s GROUP\n", argv[0]);
    return 2;
  }
  for (size_t i = 0; i < sizeof groups / sizeof groups[0]; i++) {
    if (strcmp(argv[1], groups[i].name) == 0) {
      groups[i].run();
      return failures == 0 ? 0 : 1;
    }
  }
  fprintf(stderr, "unknown group %s\n", argv[1]);
  return 2;
}
