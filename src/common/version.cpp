/*
 * Hands out the HALVORN_VERSION macro as a string view.
 */
#include "common/version.h"

#include "halvorn_version.h"

namespace halvorn {

std::string_view Version() {
  return HALVORN_VERSION;
}

}  // namespace halvorn
