/*
 * Declares an error class that adds no members to NSObject.
 */
#pragma once

#import <Foundation/NSObject.h>

@interface NSError : NSObject
@end
