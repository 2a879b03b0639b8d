/*
 * Answers each policy request from one process-wide cache, built on the first call over load and a
 * steady clock.
 */
#include <chrono>

#include "managedconfig/cache.h"
#include "managedconfig/load.h"
#include "managedconfig/managedconfig.h"

namespace halvorn::managedconfig {

Config Get() {
  static Cache cache(std::chrono::steady_clock::now, load);
  return cache.Get();
}

}  // namespace halvorn::managedconfig
