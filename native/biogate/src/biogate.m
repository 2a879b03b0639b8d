// Manual reference counting: everything created here is released before returning.
#import <Foundation/Foundation.h>
#import <LocalAuthentication/LocalAuthentication.h>
#include <dispatch/dispatch.h>
#include <stddef.h>

#include "biogate.h"

bool authenticateWithTouchID(const char* reason) {
  bool authenticated = false;
  @autoreleasepool {
    LAContext* context = [[LAContext alloc] init];
    NSError* error = nil;
    if (![context canEvaluatePolicy:LAPolicyDeviceOwnerAuthenticationWithBiometrics error:&error]) {
      NSLog(@"Cannot evaluate policy: %@", error);
    } else {
      __block bool replied = false;
      dispatch_semaphore_t answered = dispatch_semaphore_create(0);
      // stringWithUTF8String: raises on NULL and answers nil for bytes that are not UTF-8, and
      // evaluatePolicy raises on a nil or empty reason. Either would take the caller's process
      // down, so such a reason means no confirmation.
      NSString* text =
          (reason != NULL && reason[0] != '\0') ? [NSString stringWithUTF8String:reason] : nil;
      if (text != nil) {
        [context evaluatePolicy:LAPolicyDeviceOwnerAuthenticationWithBiometrics
                localizedReason:text
                          reply:^(BOOL success, NSError* ignored) {
                            (void)ignored;
                            replied = success ? true : false;
                            dispatch_semaphore_signal(answered);
                          }];
        // The reply runs on another thread; the semaphore orders its write before our read.
        dispatch_semaphore_wait(answered, DISPATCH_TIME_FOREVER);
        authenticated = replied;
      }
      dispatch_release(answered);
    }
    [context release];
  }
  return authenticated;
}
