#pragma once

#include <optional>
#include <string>
#include <vector>

namespace halvorn {

// What machine policy says about the installer packages the helper may install. The default is
// the safe one: a valid signature from a trusted root is required, any trusted signer will do.
struct InstallerPolicy {
  // AllowUnsignedInstallers is REG_DWORD 1: the organisation installs unsigned packages.
  bool allow_unsigned = false;
  // InstallerPublishers, trimmed and lower-cased; when not empty the signer's common name,
  // likewise lower-cased, must be one of them.
  std::vector<std::string> publishers;
  // Set when one of the two values exists but cannot be read: every install is then refused
  // with this reason, since what the organisation meant is unknown.
  std::optional<std::string> unreadable;
};

}  // namespace halvorn
