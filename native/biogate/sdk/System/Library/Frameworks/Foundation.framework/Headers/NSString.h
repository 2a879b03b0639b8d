#pragma once

#import <Foundation/NSObject.h>

@interface NSString : NSObject
// Autoreleased; nil when the bytes are not valid UTF-8. The pointer must not be NULL.
+ (instancetype)stringWithUTF8String:(const char*)nullTerminatedCString;
@end
