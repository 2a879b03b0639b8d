#include <malloc.h>

#include "platform/memory.h"

namespace halvorn::platform {
namespace {
// Free bytes below this stay with the allocator: a trim costs more than they are worth.
constexpr size_t kWorthReturning = 4 * 1024 * 1024;
}  // namespace

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  // glibc keeps freed blocks in its arenas; only a trim returns the pages inside them.
  if (::mallinfo2().fordblks >= kWorthReturning) ::malloc_trim(0);
#endif
}

}  // namespace halvorn::platform
