// Errors of the authentication framework's domain, described as the system prints them.
#include <stdint.h>
#include <stdio.h>

#include "standin_internal.h"

@implementation NSError

- (instancetype)initWithCode:(NSInteger)code {
  self = [super init];
  *bg_state(self) = (void*)(intptr_t)code;
  return self;
}

- (NSString*)description {
  bg_check_alive(self, "description sent to a deallocated error");
  char text[96];
  snprintf(text, sizeof text, "Error Domain=com.apple.LocalAuthentication Code=%ld",
           (long)(intptr_t)*bg_state(self));
  return [NSString stringWithUTF8String:text];
}

@end
