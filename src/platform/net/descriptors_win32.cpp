#include "platform/net/descriptors.h"

namespace halvorn::platform {

// Sockets and handles have no per-process limit to raise; the relay caps connections itself.
void RaiseDescriptorLimit() {}

}  // namespace halvorn::platform
