// Per-thread stack of autorelease pools.
#include <stdlib.h>

#include "standin_internal.h"

static __thread NSAutoreleasePool* innermost;

@implementation NSAutoreleasePool

- (instancetype)init {
  self = [super init];
  outer_ = innermost;
  innermost = self;
  return self;
}

- (void)add:(id)object {
  if (count_ == capacity_) {
    capacity_ = capacity_ ? capacity_ * 2 : 8;
    objects_ = realloc(objects_, capacity_ * sizeof(id));
    if (objects_ == NULL) bg_fatal("out of memory");
  }
  objects_[count_++] = object;
}

- (void)drain {
  if (innermost != self) bg_fatal("a pool was drained out of order");
  // Releasing may autorelease more objects into this pool; keep going until it is empty.
  while (count_ > 0) [objects_[--count_] release];
  innermost = outer_;
  [self release];
}

- (void)dealloc {
  free(objects_);
  [super dealloc];
}

@end

void bg_pool_add(id object) {
  if (innermost == nil) bg_fatal("object autoreleased with no pool in place: it leaks");
  [innermost add:object];
}
