#pragma once

#import <Foundation/NSObjCRuntime.h>

// Root class with manual reference counting.
__attribute__((objc_root_class))
@interface NSObject {
  Class isa;
}
+ (instancetype)alloc;
- (instancetype)init;
- (instancetype)retain;
- (oneway void)release;
- (instancetype)autorelease;
- (void)dealloc;
- (NSString*)description;
@end
