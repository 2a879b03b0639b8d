// Shared between the stand-in implementations; tests use standins.h.
#pragma once

#import <Foundation/Foundation.h>
#import <LocalAuthentication/LocalAuthentication.h>

#include "standins.h"

@interface NSString ()
- (const char*)UTF8String;
@end

@interface NSError ()
- (instancetype)initWithCode:(NSInteger)code;
@end

@interface NSAutoreleasePool : NSObject {
  NSAutoreleasePool* outer_;
  id* objects_;
  size_t count_;
  size_t capacity_;
}
- (void)drain;
@end

// A slot for state of stand-in classes whose declared interface has no room for it (this
// runtime cannot add instance variables in an @implementation).
void** bg_state(id object);
// Aborts the test when `object` has already been deallocated.
void bg_check_alive(id object, const char* message);
// Adds `object` to the calling thread's innermost pool.
void bg_pool_add(id object);

void bg_count_created(void);
void bg_count_destroyed(void);

// Next script for a new context; returns the context's creation index.
int bg_take_script(BGContextScript* script);
void bg_note_policy_check(LAPolicy policy);
void bg_note_evaluation(int context, LAPolicy policy, const char* reason);
void bg_note_log_line(const char* line);
void bg_track_reply_thread(void* (*run)(void*), void* argument);

// Ends the test with a message: the real framework raises or crashes here.
__attribute__((noreturn)) void bg_fatal(const char* message);
