// Authentication contexts that answer as the test scripted them.
#include <Block.h>
#include <stdlib.h>
#include <unistd.h>

#include "standin_internal.h"

typedef void (^BGReply)(BOOL success, NSError* error);

typedef struct {
  BGReply reply;
  BOOL success;
  NSError* error;
  unsigned delay_ms;
} BGPendingReply;

static void* deliver(void* argument) {
  BGPendingReply* pending = argument;
  usleep(pending->delay_ms * 1000u);
  pending->reply(pending->success, pending->error);
  Block_release(pending->reply);
  [pending->error release];
  free(pending);
  return NULL;
}

typedef struct {
  BGContextScript script;
  int index;
} BGContextState;

static BGContextState* state_of(LAContext* context) {
  return *bg_state(context);
}

@implementation LAContext

- (instancetype)init {
  self = [super init];
  BGContextState* state = malloc(sizeof *state);
  if (state == NULL) bg_fatal("out of memory");
  state->index = bg_take_script(&state->script);
  *bg_state(self) = state;
  return self;
}

- (void)dealloc {
  free(state_of(self));
  [super dealloc];
}

- (BOOL)canEvaluatePolicy:(LAPolicy)policy error:(NSError**)error {
  bg_check_alive(self, "canEvaluatePolicy:error: sent to a deallocated context");
  bg_note_policy_check(policy);
  const BGContextScript* script = &state_of(self)->script;
  if (script->can_evaluate) return YES;
  if (error != NULL) *error = [[[NSError alloc] initWithCode:script->error_code] autorelease];
  return NO;
}

- (void)evaluatePolicy:(LAPolicy)policy
       localizedReason:(NSString*)localizedReason
                 reply:(void (^)(BOOL success, NSError* error))reply {
  bg_check_alive(self, "evaluatePolicy: sent to a deallocated context");
  // The framework raises on these.
  if (reply == NULL) bg_fatal("evaluatePolicy: without a reply block");
  if (localizedReason == nil || [localizedReason UTF8String][0] == '\0') {
    bg_fatal("evaluatePolicy: without a reason");
  }
  const BGContextScript* script = &state_of(self)->script;
  bg_note_evaluation(state_of(self)->index, policy, [localizedReason UTF8String]);
  BGPendingReply* pending = malloc(sizeof *pending);
  if (pending == NULL) bg_fatal("out of memory");
  pending->reply = Block_copy(reply);
  pending->success = script->success ? YES : NO;
  pending->error = script->success ? nil : [[NSError alloc] initWithCode:script->error_code];
  pending->delay_ms = script->delay_ms;
  bg_track_reply_thread(deliver, pending);
}

@end
