#pragma once

#include <functional>

namespace halvorn {

// What a server tells whoever started it while it starts (the service runtime, which reports it
// to the service manager). Either may be empty.
struct StartProgress {
  // Start-up still waits (for a port the previous run's connections hold); called about once a
  // second while it does.
  std::function<void()> waiting;
  // Every endpoint is open: serving begins.
  std::function<void()> ready;
};

}  // namespace halvorn
