// Touch ID confirmation for the desktop client (macOS, libbiogate.dylib).
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Shows the system's biometric prompt with `reason` (UTF-8) and blocks until it is answered.
// Returns true only when the user was recognised; false when biometrics are unavailable, the
// prompt was cancelled or failed, or `reason` is NULL, empty or not UTF-8.
__attribute__((visibility("default"))) bool authenticateWithTouchID(const char* reason);

#ifdef __cplusplus
}
#endif
