/*
 * Accepts any service settings and reports success, applying none and listing none.
 */
#include "platform/service/service_settings.h"

namespace halvorn::platform {

MaybeError ApplyServiceSettings(const std::string&, const ServiceSettings&,
                                std::vector<std::string>*) {
  return std::nullopt;
}

}  // namespace halvorn::platform
