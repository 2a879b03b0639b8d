#include <sys/resource.h>

#include <algorithm>

#include "platform/net/descriptors.h"

namespace halvorn::platform {

namespace {
// Enough for thousands of idle connections; still a bound on what they may cost.
constexpr rlim_t kMaxDescriptors = 65536;
}  // namespace

void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t want = std::min(lim.rlim_max, kMaxDescriptors);
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &lim);  // best effort: the default limit still works
}

}  // namespace halvorn::platform
