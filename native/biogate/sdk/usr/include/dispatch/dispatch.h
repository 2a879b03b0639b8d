// Dispatch semaphores. Dispatch objects are runtime objects, so a block that captures one
// retains it while the block is copied.
#pragma once

#include <stdint.h>

@class NSObject;

@protocol OS_dispatch_object
@end
@protocol OS_dispatch_semaphore <OS_dispatch_object>
@end

typedef NSObject<OS_dispatch_object>* dispatch_object_t;
typedef NSObject<OS_dispatch_semaphore>* dispatch_semaphore_t;
typedef uint64_t dispatch_time_t;

#define DISPATCH_TIME_FOREVER (~0ull)

dispatch_semaphore_t dispatch_semaphore_create(intptr_t value);
intptr_t dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout);
intptr_t dispatch_semaphore_signal(dispatch_semaphore_t dsema);
void dispatch_release(dispatch_object_t object);
