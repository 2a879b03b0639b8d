#include "managedconfig/load.h"

#include <optional>

#include "common/strings.h"
#include "logger/logger.h"

namespace halvorn::managedconfig {

Result<std::vector<std::string>> readMultiSz(const platform::RegistryKey& key,
                                             std::string_view name) {
  return key.ReadMultiString(name);
}

namespace {

// The installer values, read whatever became of the other two: a broken plugin list must not
// drop a publisher list, and a broken installer value refuses installs but disables nothing else.
InstallerPolicy readInstallerPolicy(const platform::RegistryKey& key,
                                    std::vector<Error>& failures) {
  InstallerPolicy policy;
  auto publishers = readMultiSz(key, kInstallerPublishers);
  if (publishers.ok()) {
    for (auto& p : publishers.value()) {
      if (!TrimSpace(p).empty()) policy.publishers.push_back(std::move(p));
    }
  } else {
    failures.push_back(publishers.error());
    policy.unreadable = publishers.error().Text();
  }
  // Only a DWORD 1 turns the signature requirement off; another value or type leaves it on.
  auto allow = key.ReadDword(kAllowUnsignedInstallers);
  if (allow.ok()) {
    policy.allow_unsigned = allow.value() == 1u;
  } else {
    failures.push_back(allow.error());
    if (!policy.unreadable) policy.unreadable = allow.error().Text();
  }
  return policy;
}

// Reads the values of an opened key. Either plugin or flag list unreadable: both sets empty.
Config readPolicy(const platform::RegistryKey& key, const std::string& label,
                  std::vector<Error>& failures) {
  InstallerPolicy installer = readInstallerPolicy(key, failures);
  auto plugins = readMultiSz(key, kDisabledPlugins);
  if (!plugins.ok()) {
    failures.insert(failures.begin(), plugins.error());
    return New({}, {}, std::move(installer));
  }
  auto flags = readMultiSz(key, kFeatureFlags);
  if (!flags.ok()) {
    failures.insert(failures.begin(), flags.error());
    return New({}, {}, std::move(installer));
  }
  Config cfg = New(plugins.value(), flags.value(), std::move(installer));
  logger::Debug("loaded managed config", "key", label);
  return cfg;
}

}  // namespace

Config load() {
  for (const auto path : registryKeyPaths) {
    auto key = platform::RegistryKey::OpenForQuery(platform::RegistryRoot::kLocalMachine, path);
    if (!key.ok()) continue;  // missing or refused: try the next key, silently

    const std::string label = "HKLM\\" + std::string(path);
    std::vector<Error> failures;
    std::optional<Config> result;
    {
      const platform::RegistryKey opened = std::move(key.value());
      result = readPolicy(opened, label, failures);
    }  // closes the key
    for (const auto& failure : failures) {
      logger::Warn("failed to read managed config registry key", "key", label, "err", failure);
      logger::ServiceEvent(
          platform::kMsgPolicyUnreadable,
          "failed to read managed config registry key " + label + ": " + failure.Text());
    }
    return *result;
  }
  return Config();
}

}  // namespace halvorn::managedconfig
