#pragma once

#include <objc/objc.h>

typedef long NSInteger;
typedef unsigned long NSUInteger;

// An enum with a fixed underlying type, so its size is part of the ABI.
#define NS_ENUM(type, name) \
  enum name : type name;    \
  enum name : type

@class NSString;

// Writes one line to the system log; %@ prints an object's description.
void NSLog(NSString* format, ...) __attribute__((format(__NSString__, 1, 2)));
