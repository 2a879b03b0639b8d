// Counting semaphores as dispatch provides them, waited on only without a time limit.
#include <dispatch/dispatch.h>
#include <pthread.h>

#include "standin_internal.h"

@interface BGSemaphore : NSObject <OS_dispatch_semaphore> {
  pthread_mutex_t lock_;
  pthread_cond_t raised_;
  intptr_t value_;
}
- (instancetype)initWithValue:(intptr_t)value;
- (void)wait;
- (void)signal;
@end

@implementation BGSemaphore

- (instancetype)initWithValue:(intptr_t)value {
  self = [super init];
  pthread_mutex_init(&lock_, NULL);
  pthread_cond_init(&raised_, NULL);
  value_ = value;
  return self;
}

- (void)wait {
  pthread_mutex_lock(&lock_);
  while (value_ <= 0) pthread_cond_wait(&raised_, &lock_);
  value_--;
  pthread_mutex_unlock(&lock_);
}

- (void)signal {
  pthread_mutex_lock(&lock_);
  value_++;
  pthread_cond_signal(&raised_);
  pthread_mutex_unlock(&lock_);
}

- (void)dealloc {
  pthread_cond_destroy(&raised_);
  pthread_mutex_destroy(&lock_);
  [super dealloc];
}

@end

dispatch_semaphore_t dispatch_semaphore_create(intptr_t value) {
  if (value < 0) return nil;
  return [[BGSemaphore alloc] initWithValue:value];
}

intptr_t dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout) {
  if (timeout != DISPATCH_TIME_FOREVER) bg_fatal("semaphore waited on with a time limit");
  bg_check_alive(dsema, "wait on a deallocated semaphore");
  [(BGSemaphore*)dsema wait];
  return 0;
}

intptr_t dispatch_semaphore_signal(dispatch_semaphore_t dsema) {
  bg_check_alive(dsema, "signal of a deallocated semaphore");
  [(BGSemaphore*)dsema signal];
  return 0;
}

void dispatch_release(dispatch_object_t object) {
  [object release];
}
