#pragma once

#import <Foundation/Foundation.h>

typedef NS_ENUM(NSInteger, LAPolicy) {
  LAPolicyDeviceOwnerAuthenticationWithBiometrics = 1,
};

@interface LAContext : NSObject
// NO when the policy cannot be evaluated now; *error then says why (autoreleased).
- (BOOL)canEvaluatePolicy:(LAPolicy)policy error:(NSError**)error;
// Shows the system prompt; reply runs once, on a thread of the framework's choosing.
- (void)evaluatePolicy:(LAPolicy)policy
       localizedReason:(NSString*)localizedReason
                 reply:(void (^)(BOOL success, NSError* error))reply;
@end
