#pragma once

namespace halvorn::platform {

// Gives the system back memory the allocator still holds although nothing uses it any more, when
// there is enough of it to matter: after a crowd of connections has gone, the process shrinks
// again instead of keeping its peak for good.
void ReturnFreedMemory();

}  // namespace halvorn::platform
