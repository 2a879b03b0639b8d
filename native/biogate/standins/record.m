// Scripts handed to contexts, what the stand-ins were asked, and object counts.
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "standin_internal.h"

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static BGContextScript scripts[BG_MAX_CALLS];
static int scripts_queued;
static BGRecord record;
static pthread_t replies[BG_MAX_CALLS];
static int reply_count;
static atomic_long created;
static atomic_long destroyed;

void bg_fatal(const char* message) {
  fprintf(stderr, "stand-in: %s\n", message);
  abort();
}

void bg_reset(void) {
  pthread_mutex_lock(&lock);
  if (reply_count != 0) bg_fatal("bg_reset while replies are pending");
  scripts_queued = 0;
  memset(&record, 0, sizeof record);
  pthread_mutex_unlock(&lock);
}

void bg_script_context(BGContextScript script) {
  pthread_mutex_lock(&lock);
  if (scripts_queued == BG_MAX_CALLS) bg_fatal("too many scripted contexts");
  scripts[scripts_queued++] = script;
  pthread_mutex_unlock(&lock);
}

int bg_take_script(BGContextScript* script) {
  pthread_mutex_lock(&lock);
  int index = record.contexts_created;
  if (index >= scripts_queued) bg_fatal("a context was created that no test scripted");
  *script = scripts[index];
  record.contexts_created++;
  pthread_mutex_unlock(&lock);
  return index;
}

static void copy_text(char* to, const char* from) {
  if (strlen(from) >= BG_MAX_TEXT) bg_fatal("text too long to record");
  strcpy(to, from);
}

void bg_note_policy_check(LAPolicy policy) {
  pthread_mutex_lock(&lock);
  if (record.policy_checks == BG_MAX_CALLS) bg_fatal("too many policy checks");
  record.checked_policy[record.policy_checks++] = policy;
  pthread_mutex_unlock(&lock);
}

void bg_note_evaluation(int context, LAPolicy policy, const char* reason) {
  pthread_mutex_lock(&lock);
  int n = record.evaluations;
  if (n == BG_MAX_CALLS) bg_fatal("too many evaluations");
  record.evaluated_policy[n] = policy;
  record.evaluating_context[n] = context;
  copy_text(record.reasons[n], reason);
  record.evaluations++;
  pthread_mutex_unlock(&lock);
}

void bg_note_log_line(const char* line) {
  pthread_mutex_lock(&lock);
  if (record.log_lines == BG_MAX_CALLS) bg_fatal("too many log lines");
  copy_text(record.log[record.log_lines++], line);
  pthread_mutex_unlock(&lock);
}

void bg_track_reply_thread(void* (*run)(void*), void* argument) {
  pthread_mutex_lock(&lock);
  if (reply_count == BG_MAX_CALLS) bg_fatal("too many pending replies");
  if (pthread_create(&replies[reply_count], NULL, run, argument) != 0) {
    bg_fatal("cannot start a reply thread");
  }
  reply_count++;
  pthread_mutex_unlock(&lock);
}

void bg_join_replies(void) {
  pthread_mutex_lock(&lock);
  int count = reply_count;
  pthread_t threads[BG_MAX_CALLS];
  memcpy(threads, replies, sizeof threads);
  reply_count = 0;
  pthread_mutex_unlock(&lock);
  for (int i = 0; i < count; i++) pthread_join(threads[i], NULL);
}

const BGRecord* bg_record(void) {
  return &record;
}

void bg_count_created(void) {
  atomic_fetch_add(&created, 1);
}
void bg_count_destroyed(void) {
  atomic_fetch_add(&destroyed, 1);
}
long bg_objects_created(void) {
  return atomic_load(&created);
}
long bg_objects_alive(void) {
  return atomic_load(&created) - atomic_load(&destroyed);
}
