/*
 * Decides from a fixed table whether machine policy blocks a method. The table is built once, from
 * short method names expanded to full ones, and each check looks up the call's full name in it,
 * then tests the guard's plugin and its flag against the given configuration. Nothing is written
 * after the build, so concurrent calls can read the table without a lock.
 */
#include "server/guards.h"

#include "common/strings.h"
#include "rpc/service.h"

namespace halvorn::server {

namespace {
constexpr char kManaged[] = "MANAGED_BY_ORGANIZATION";
// Spelled as UTF-8 bytes, so the text does not depend on how the compiler reads the source.
constexpr char kEmDash[] = "\xE2\x80\x94";  // U+2014 EM DASH
}  // namespace

// Each row leaves the flag empty, so only the plugin rule can refuse a method of this table.
GuardMap buildWindowsGuards() {
  static constexpr struct {
    const char* method;
    const char* plugin;
  } kTable[] = {
      {"GetNessusAgentUuid", "nessus"},
      {"GetNessusAgentVersion", "nessus"},
      {"InstallNessusAgent", "nessus"},
      {"InstallSamAgent", "sam"},
      {"IsTaskScheduled", "sam"},
      {"InstallCiscoSecureClient", "vpn"},
      {"InstallVpnProfile", "vpn"},
      {"StartWireguard", "wireguard"},
      {"StopWireguard", "wireguard"},
      {"StatusWireguard", "wireguard"},
      // Allowed unless an organisation names these two in policy.
      {"ImportRootCertificates", "certificates"},
      {"ImportMachineCertificate", "certificates"},
      {"RemoveMachineCertificate", "certificates"},
      {"InstallLanProfile", "network"},
      {"RemoveLanProfiles", "network"},
      {"EnsureWiredAutoConfigService", "network"},
  };
  GuardMap guards;
  guards.reserve(std::size(kTable));
  // `emplace` keeps the first entry for a key: a second row for the same method would be dropped
  // silently.
  for (const auto& g : kTable)
    guards.emplace(rpc::FullMethodName(g.method), rpcGuard{g.plugin, ""});
  return guards;
}

const GuardMap& rpcGuards() {
  // Initialisation of a local static is thread-safe, so first calls arriving together still build
  // one table.
  static const GuardMap guards = buildWindowsGuards();
  return guards;
}

grpc::Status checkGuard(const managedconfig::Config& cfg, const std::string& fullMethod) {
  return checkGuard(rpcGuards(), cfg, fullMethod);
}

grpc::Status checkGuard(const GuardMap& guards, const managedconfig::Config& cfg,
                        const std::string& fullMethod) {
  const auto it = guards.find(fullMethod);
  // A method without a row is allowed, so a new method stays outside policy until it is added to
  // the table.
  if (it == guards.end()) return grpc::Status::OK;
  const rpcGuard& g = it->second;
  // With "wireguard" disabled, StartWireguard is refused here, while InstallVpnProfile, guarded by
  // "vpn", passes.
  if (!g.plugin.empty() && cfg.PluginDisabled(g.plugin)) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        std::string(kManaged) + ": NOT_ALLOWED " + kEmDash + " plugin " +
                            Quote(g.plugin) +
                            " is disabled by your organization's managed configuration");
  }
  if (!g.flag.empty() && cfg.FlagSet(g.flag)) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        std::string(kManaged) + ": NOT_ALLOWED " + kEmDash + " " + fullMethod +
                            " is locked by your organization's managed configuration (" + g.flag +
                            ")");
  }
  return grpc::Status::OK;
}

}  // namespace halvorn::server
