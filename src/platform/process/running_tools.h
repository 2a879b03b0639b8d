#pragma once

#include <atomic>

namespace halvorn::platform {

// One RunProcess while its child runs, registered so that EndRunningTools reaches it; each
// backend's RunProcess polls Ended() beside its context.
class RunningTool {
 public:
  RunningTool();
  ~RunningTool();
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  // True once EndRunningTools was called while this run was registered.
  bool Ended() const { return ended_; }

 private:
  friend void EndRunningTools();
  std::atomic<bool> ended_{false};
};

}  // namespace halvorn::platform
