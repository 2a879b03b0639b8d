#include "managedconfig/cache.h"

namespace halvorn::managedconfig {

Config Cache::Get() {
  std::lock_guard<std::mutex> lock(cacheMu_);
  if (cachedAt_ && now_() - *cachedAt_ < cacheTTL) return cached_;
  cached_ = load_();
  cachedAt_ = now_();  // taken after the load returned
  return cached_;
}

}  // namespace halvorn::managedconfig
