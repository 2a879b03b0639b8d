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
  // InstallerPublishers: its names, trimmed and lower-cased, and its certificate thumbprints
  // (SHA-256, 64 upper-case hex digits, white space dropped). When either is not empty a package
  // is admitted only if the signer's common name, likewise lower-cased, is one of the names, or
  // the thumbprint of a certificate of its chain (signer or CA) is one of the thumbprints.
  // A thumbprint is the organisation's explicit trust in that certificate and admits a chain even
  // under a root imported through this service; a name never does.
  std::vector<std::string> publishers;
  // Set when one of the two values exists but cannot be read: every install is then refused
  // with this reason, since what the organisation meant is unknown.
  std::optional<std::string> unreadable;
  // (The thumbprints of InstallerPublishers, described above; last, so that a policy written
  // as {allow, names, unreadable} keeps its meaning.)
  std::vector<std::string> thumbprints = {};
};

}  // namespace halvorn
