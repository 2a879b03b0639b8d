#pragma once

namespace halvorn::pmctl {

// The client's exit statuses, as `halvorn-pmctl -h` and the README state them.
enum ExitStatus : int {
  kExitOk = 0,            // the call succeeded (health: SERVING)
  kExitCallFailed = 1,    // the helper answered with an error (health: not SERVING)
  kExitUsage = 2,         // bad command line or bad input; nothing was sent
  kExitNoConnection = 3,  // the helper could not be reached
};

}  // namespace halvorn::pmctl
