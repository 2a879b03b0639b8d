#pragma once

#include <re2/re2.h>

namespace halvorn::handler {

// Compiled once at start-up and only read afterwards, shared by all calls.
extern const re2::RE2 nessusVersionRe;  // major, minor and patch as groups 1 to 3
extern const re2::RE2 nessusUuidRe;

}  // namespace halvorn::handler
