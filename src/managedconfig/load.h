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

enum class PolicyType { kMultiString, kDword };

struct PolicyValue {
  std::string_view name;
  PolicyType type;
};

inline constexpr std::string_view kDisabledPlugins = "DisabledPlugins";
inline constexpr std::string_view kFeatureFlags = "FeatureFlags";
inline constexpr std::string_view kInstallerPublishers = "InstallerPublishers";
inline constexpr std::string_view kAllowUnsignedInstallers = "AllowUnsignedInstallers";

// Every value the helper reads from its policy key: the policy template must offer exactly these.
inline constexpr std::array<PolicyValue, 4> policyValues = {{
    {kDisabledPlugins, PolicyType::kMultiString},
    {kFeatureFlags, PolicyType::kMultiString},
    {kInstallerPublishers, PolicyType::kMultiString},
    {kAllowUnsignedInstallers, PolicyType::kDword},
}};

// One multi-string value of an open key; a missing value is an empty list.
Result<std::vector<std::string>> readMultiSz(const platform::RegistryKey& key,
                                             std::string_view name);

// One read of the machine policy. The first key that opens is the only one read; a failure yields
// the empty policy and is logged, never answered.
Config load();

}  // namespace halvorn::managedconfig
