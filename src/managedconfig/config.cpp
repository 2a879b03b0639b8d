/*
 * Builds policy snapshots and answers lookups on them. New normalises the entries once, so a
 * lookup only folds its argument's case and probes a hash set. Both sides must fold alike: lower
 * case for plugins, upper case for flags.
 */
#include "managedconfig/config.h"

#include "common/strings.h"
#include "platform/text_case.h"

namespace halvorn::managedconfig {

Config::Config() {
  // One shared instance, so default-constructed snapshots allocate no data of their own.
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

std::optional<std::string> publisherThumbprint(std::string_view entry) {
  std::string hex;
  for (size_t i = 0; i < entry.size();) {
    const auto [rune, len] = DecodeRune(entry, i);
    i += len;
    if (IsUnicodeSpace(rune)) continue;
    if (rune >= 'a' && rune <= 'f') {
      hex += static_cast<char>(rune - 'a' + 'A');
    } else if ((rune >= 'A' && rune <= 'F') || (rune >= '0' && rune <= '9')) {
      hex += static_cast<char>(rune);
    } else {
      return std::nullopt;
    }
  }
  // The length decides for text that happens to be all hex: "Face" has only 4 digits and stays a
  // publisher name.
  if (hex.size() != 64) return std::nullopt;
  return hex;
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
  // The list is moved out because publishers is refilled below with names only; thumbprints are
  // appended to those the policy already holds.
  std::vector<std::string> entries = std::move(installer.publishers);
  installer.publishers.clear();
  for (const auto& e : entries) {
    if (auto thumbprint = publisherThumbprint(e)) {
      installer.thumbprints.push_back(std::move(*thumbprint));
    } else {
      installer.publishers.push_back(platform::LowerText(TrimSpace(e)));
    }
  }
  data->installer = std::make_shared<const InstallerPolicy>(std::move(installer));
  return Config(std::move(data));
}

}  // namespace halvorn::managedconfig
