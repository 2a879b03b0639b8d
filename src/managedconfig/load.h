#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "managedconfig/config.h"
#include "platform/registry.h"

namespace halvorn::managedconfig {

// The policy keys under HKEY_LOCAL_MACHINE, in the order probed.
inline constexpr std::array<std::string_view, 2> registryKeyPaths = {"SOFTWARE\\Policies\\halvorn",
                                                                     "SOFTWARE\\halvorn"};

// One multi-string value of an open key; a missing value is an empty list.
Result<std::vector<std::string>> readMultiSz(const platform::RegistryKey& key,
                                             std::string_view name);

// One read of the machine policy. The first key that opens is the only one read; a failure yields
// the empty policy and is logged, never answered.
Config load();

}  // namespace halvorn::managedconfig
