/*
 * Defines the patterns that find an agent's version line and its hyphenated hexadecimal
 * identifier.
 */
#include "handler/patterns.h"

namespace halvorn::handler {

const re2::RE2 nessusVersionRe(R"((?m)^nessuscli \(Nessus Agent\) (\d+)\.(\d+)\.(\d+))");
const re2::RE2 nessusUuidRe(
    "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");

}  // namespace halvorn::handler
