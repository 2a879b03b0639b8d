// Root class with reference counting. The count lives in a header in front of each object,
// so subclasses keep the {isa, ...} layout that constant strings are emitted with.
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>

#include "standin_internal.h"

// From the GNU Objective-C runtime (libobjc).
size_t class_getInstanceSize(Class cls);
Class object_setClass(id object, Class cls);
const char* object_getClassName(id object);

typedef struct {
  _Atomic long references;  // 0 once deallocated
  void* state;
} BGHeader;

static BGHeader* header_of(id object) {
  return (BGHeader*)object - 1;
}

void** bg_state(id object) {
  return &header_of(object)->state;
}

void bg_check_alive(id object, const char* message) {
  if (atomic_load(&header_of(object)->references) <= 0) bg_fatal(message);
}

@implementation NSObject

+ (instancetype)alloc {
  BGHeader* header = calloc(1, sizeof(BGHeader) + class_getInstanceSize(self));
  if (header == NULL) bg_fatal("out of memory");
  atomic_init(&header->references, 1);
  id object = (id)(header + 1);
  object_setClass(object, self);
  bg_count_created();
  return object;
}

- (instancetype)init {
  return self;
}

- (instancetype)retain {
  bg_check_alive(self, "retain sent to a deallocated object");
  atomic_fetch_add(&header_of(self)->references, 1);
  return self;
}

- (oneway void)release {
  long left = atomic_fetch_sub(&header_of(self)->references, 1) - 1;
  if (left < 0) bg_fatal("object released more often than it was owned");
  if (left == 0) [self dealloc];
}

- (instancetype)autorelease {
  bg_check_alive(self, "autorelease sent to a deallocated object");
  bg_pool_add(self);
  return self;
}

// The memory is not freed, so that a later message to the object is caught above.
- (void)dealloc {
  bg_count_destroyed();
}

- (NSString*)description {
  bg_check_alive(self, "description sent to a deallocated object");
  return [NSString stringWithUTF8String:object_getClassName(self)];
}

@end
