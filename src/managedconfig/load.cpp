#include "managedconfig/load.h"

#include <optional>

#include "logger/logger.h"

namespace halvorn::managedconfig {

Result<std::vector<std::string>> readMultiSz(const platform::RegistryKey& key,
                                             std::string_view name) {
  return key.ReadMultiString(name);
}

namespace {

// Reads both values of an opened key; the empty policy when either cannot be read.
Config readPolicy(const platform::RegistryKey& key, const std::string& label, MaybeError& failure) {
  auto plugins = readMultiSz(key, "DisabledPlugins");
  if (!plugins.ok()) {
    failure = plugins.error();
    return Config();
  }
  auto flags = readMultiSz(key, "FeatureFlags");
  if (!flags.ok()) {
    failure = flags.error();
    return Config();
  }
  Config cfg = New(plugins.value(), flags.value());
  logger::Debug("loaded managed config", "key", label);
  return cfg;
}

}  // namespace

Config load() {
  for (const auto path : registryKeyPaths) {
    auto key = platform::RegistryKey::OpenForQuery(platform::RegistryRoot::kLocalMachine, path);
    if (!key.ok()) continue;  // missing or refused: try the next key, silently

    const std::string label = "HKLM\\" + std::string(path);
    MaybeError failure;
    std::optional<Config> result;
    {
      const platform::RegistryKey opened = std::move(key.value());
      result = readPolicy(opened, label, failure);
    }  // closes the key
    if (failure)
      logger::Warn("failed to read managed config registry key", "key", label, "err", *failure);
    return *result;
  }
  return Config();
}

}  // namespace halvorn::managedconfig
