#include "managedconfig/config.h"

#include "common/strings.h"
#include "platform/text_case.h"

namespace halvorn::managedconfig {

Config::Config() {
  static const auto empty = std::make_shared<const Data>();
  data_ = empty;
}

bool Config::PluginDisabled(std::string_view name) const {
  const Set& s = data_->disabledPlugins;
  return !s.empty() && s.contains(platform::LowerText(name));
}

bool Config::FlagSet(std::string_view flag) const {
  const Set& s = data_->featureFlags;
  return !s.empty() && s.contains(platform::UpperText(flag));
}

Config New(const std::vector<std::string>& disabledPlugins,
           const std::vector<std::string>& featureFlags, InstallerPolicy installer) {
  auto data = std::make_shared<Config::Data>();
  data->disabledPlugins.reserve(disabledPlugins.size());
  for (const auto& p : disabledPlugins) {
    data->disabledPlugins.insert(platform::LowerText(TrimSpace(p)));
  }
  data->featureFlags.reserve(featureFlags.size());
  for (const auto& f : featureFlags) data->featureFlags.insert(platform::UpperText(TrimSpace(f)));
  for (auto& p : installer.publishers) p = platform::LowerText(TrimSpace(p));
  data->installer = std::make_shared<const InstallerPolicy>(std::move(installer));
  return Config(std::move(data));
}

}  // namespace halvorn::managedconfig
