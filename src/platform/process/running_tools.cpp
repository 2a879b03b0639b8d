/*
 * Keeps a process-wide set of the live RunningTool objects, so that one call can mark them all as
 * ended.
 */
#include "platform/process/running_tools.h"

#include <mutex>
#include <set>

#include "platform/process/process.h"

namespace halvorn::platform {
namespace {

std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}

std::set<RunningTool*>& Registry() {
  static std::set<RunningTool*> running;
  return running;
}

}  // namespace

RunningTool::RunningTool() {
  std::lock_guard<std::mutex> lock(RegistryMu());
  Registry().insert(this);
}

RunningTool::~RunningTool() {
  std::lock_guard<std::mutex> lock(RegistryMu());
  Registry().erase(this);
}

void EndRunningTools() {
  // A destructor needs this same lock to unregister, so no pointer in the set can dangle during
  // the loop.
  std::lock_guard<std::mutex> lock(RegistryMu());
  for (RunningTool* t : Registry()) t->ended_ = true;
}

}  // namespace halvorn::platform
