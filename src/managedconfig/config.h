#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/installer_policy.h"

namespace halvorn::managedconfig {

// One policy snapshot. Immutable; copies share the same sets, so a caller may keep a snapshot
// after the cache has moved on to a newer one.
class Config {
 public:
  using Set = std::unordered_set<std::string>;

  // The empty policy: no plugin disabled, no flag set.
  Config();

  // True when `name` in lower case is a disabled plugin (the argument is not trimmed).
  bool PluginDisabled(std::string_view name) const;
  // True when `flag` in upper case is a set feature flag.
  bool FlagSet(std::string_view flag) const;

  const Set& disabledPlugins() const { return data_->disabledPlugins; }
  const Set& featureFlags() const { return data_->featureFlags; }
  // Shared, like the sets: the call context keeps it for the handler.
  const std::shared_ptr<const InstallerPolicy>& installerPolicy() const { return data_->installer; }

 private:
  struct Data {
    Set disabledPlugins;  // trimmed, lower case
    Set featureFlags;     // trimmed, upper case
    std::shared_ptr<const InstallerPolicy> installer = std::make_shared<const InstallerPolicy>();
  };
  explicit Config(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  friend Config New(const std::vector<std::string>& disabledPlugins,
                    const std::vector<std::string>& featureFlags, InstallerPolicy installer);

  std::shared_ptr<const Data> data_;
};

// An InstallerPublishers entry that is a certificate thumbprint: 64 hex digits once white space is
// dropped, answered upper-case; nullopt for an entry that names a publisher.
std::optional<std::string> publisherThumbprint(std::string_view entry);

// A snapshot from the two policy lists: each entry trimmed of Unicode white space, plugins
// lower-cased, flags upper-cased (Unicode case rules); duplicates collapse. Installer publishers
// are split into thumbprints (publisherThumbprint) and names, trimmed and lower-cased the same way.
Config New(const std::vector<std::string>& disabledPlugins,
           const std::vector<std::string>& featureFlags, InstallerPolicy installer = {});

}  // namespace halvorn::managedconfig
