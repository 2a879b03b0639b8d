// Control and observation of the Linux stand-ins for LocalAuthentication, Foundation and
// dispatch, used by the logic tests.
#pragma once

#include <stdbool.h>
#include <stdint.h>

enum { BG_MAX_CALLS = 8, BG_MAX_TEXT = 256 };

// How one authentication context answers. Contexts take scripts in the order they are created.
typedef struct {
  bool can_evaluate;  // false: canEvaluatePolicy:error: refuses with error_code
  bool success;       // the success flag handed to the reply block
  long error_code;    // code of the refusal's error, or of the reply's error when !success
  unsigned delay_ms;  // the reply comes from a thread of its own after this delay
} BGContextScript;

// What the stand-ins were asked. Complete once bg_join_replies() has returned.
typedef struct {
  int contexts_created;
  int policy_checks;
  long checked_policy[BG_MAX_CALLS];
  int evaluations;
  long evaluated_policy[BG_MAX_CALLS];
  int evaluating_context[BG_MAX_CALLS];     // creation index of the context asked
  char reasons[BG_MAX_CALLS][BG_MAX_TEXT];  // UTF-8 bytes of each evaluation's reason
  int log_lines;
  char log[BG_MAX_CALLS][BG_MAX_TEXT];
} BGRecord;

// Forgets scripts and records; call between cases, after bg_join_replies().
void bg_reset(void);
void bg_script_context(BGContextScript script);
// Waits until every reply thread has finished, so its releases are counted.
void bg_join_replies(void);
const BGRecord* bg_record(void);

// Objects (strings, errors, contexts, semaphores, pools) created since start, and still alive.
long bg_objects_created(void);
long bg_objects_alive(void);
