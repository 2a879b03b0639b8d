// Strings: literals emitted by the compiler, and UTF-8 copies made at run time.
#include <stdlib.h>
#include <string.h>

#include "standin_internal.h"

// Layout fixed by the compiler's literal strings.
@interface NSConstantString : NSString {
  const char* c_string_;
  unsigned int length_;
}
@end

@interface BGUTF8String : NSString {
  char* bytes_;
}
- (instancetype)initWithBytes:(const char*)bytes;
@end

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
static bool is_utf8(const unsigned char* s) {
  while (*s != 0) {
    unsigned char c = *s;
    int extra;
    unsigned int code;
    unsigned int least;
    if (c < 0x80) {
      s++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    for (int i = 1; i <= extra; i++) {
      if ((s[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (s[i] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    s += extra + 1;
  }
  return true;
}

@implementation NSString

+ (instancetype)stringWithUTF8String:(const char*)nullTerminatedCString {
  if (nullTerminatedCString == NULL) bg_fatal("stringWithUTF8String: given NULL");
  if (!is_utf8((const unsigned char*)nullTerminatedCString)) return nil;
  return [[[BGUTF8String alloc] initWithBytes:nullTerminatedCString] autorelease];
}

- (const char*)UTF8String {
  bg_fatal("UTF8String of an abstract string");
}

- (NSString*)description {
  return self;
}

@end

@implementation NSConstantString

- (instancetype)retain {
  return self;
}

- (oneway void)release {
}

- (instancetype)autorelease {
  return self;
}

- (const char*)UTF8String {
  return c_string_;
}

@end

@implementation BGUTF8String

- (instancetype)initWithBytes:(const char*)bytes {
  self = [super init];
  bytes_ = strdup(bytes);
  if (bytes_ == NULL) bg_fatal("out of memory");
  return self;
}

- (const char*)UTF8String {
  bg_check_alive(self, "UTF8String sent to a deallocated string");
  return bytes_;
}

- (void)dealloc {
  free(bytes_);
  [super dealloc];
}

@end
