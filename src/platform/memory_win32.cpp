#include <malloc.h>

#include "platform/memory.h"

namespace halvorn::platform {

void ReturnFreedMemory() {
  ::_heapmin();  // decommits what the heap holds free
}

}  // namespace halvorn::platform
