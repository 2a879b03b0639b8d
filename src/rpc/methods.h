#pragma once

// The sixteen methods of WindowsPrivilegedHelperService in declaration order. One list, expanded
// for the server interface, the unimplemented base and the dispatch table; a test checks it
// against the service descriptor.
#define HALVORN_WINDOWS_METHODS(X) \
  X(GetNessusAgentUuid)            \
  X(GetNessusAgentVersion)         \
  X(InstallNessusAgent)            \
  X(InstallSamAgent)               \
  X(IsTaskScheduled)               \
  X(InstallCiscoSecureClient)      \
  X(InstallVpnProfile)             \
  X(InstallLanProfile)             \
  X(RemoveLanProfiles)             \
  X(EnsureWiredAutoConfigService)  \
  X(ImportRootCertificates)        \
  X(ImportMachineCertificate)      \
  X(RemoveMachineCertificate)      \
  X(StartWireguard)                \
  X(StopWireguard)                 \
  X(StatusWireguard)
