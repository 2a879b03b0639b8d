#pragma once

namespace halvorn::platform {

// Lets the process hold as many connections as the system allows it (up to a bound), so that a
// flood of idle connections cannot use up a small default and lock everyone else out. POSIX: the
// soft RLIMIT_NOFILE raised towards the hard one; Windows has no such per-process limit.
void RaiseDescriptorLimit();

}  // namespace halvorn::platform
