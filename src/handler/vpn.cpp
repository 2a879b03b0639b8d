#include <string>

#include "handler/package.h"
#include "handler/replies.h"
#include "handler/runners.h"
#include "handler/windows_handler.h"
#include "handler/winpath.h"
#include "platform/files/trusted_folder.h"

namespace halvorn::handler {

namespace {
// Where Cisco Secure Client reads its profiles; fixed, never taken from the environment.
constexpr char kVpnProfileDir[] = "C:\\ProgramData\\Cisco\\Cisco Secure Client\\VPN\\Profile";
constexpr char kWireguardUnavailable[] = "wireguard not implemented on Windows";
}  // namespace

grpc::Status WindowsHandler::InstallCiscoSecureClient(
    CallContext& ctx, const pb::InstallCiscoSecureClientRequest& req,
    pb::InstallCiscoSecureClientResponse* resp) {
  if (req.msi_file().empty()) return invalidArgument("msi_file is required");
  if (!isAbsoluteLocalPath(req.msi_file())) return notLocalPath("msi_file");
  const auto args = [](const std::string& package) -> std::vector<std::string> {
    return {"/i", package, "/qn"};
  };
  if (auto st = installPackage(ctx, req.msi_file(), "InstallCiscoSecureClient",
                               "cisco secure client install failed", args);
      !st.ok()) {
    return st;
  }
  *resp->mutable_status() = okStatus();
  return grpc::Status::OK;
}

grpc::Status WindowsHandler::InstallVpnProfile(CallContext& ctx,
                                               const pb::InstallVpnProfileRequest& req,
                                               pb::InstallVpnProfileResponse* resp) {
  if (!req.has_profile()) return invalidArgument("profile is required");
  const auto& profile = req.profile();
  if (profile.tungroup().empty()) return invalidArgument("tungroup is required");
  if (profile.content().empty()) return invalidArgument("content is required");

  // Any user may create C:\ProgramData\Cisco before the VPN client does: the folders are opened
  // without following links, must belong to the machine's administrators, and those made here
  // get rights that let no user add profiles the VPN client would load for everyone.
  auto folder = platform::TrustedFolder::Open(kVpnProfileDir, true);
  if (!folder.ok()) return internal("create profile dir: " + folder.error().Text());

  // The sanitised name holds no separator, so the file always lands directly in the folder.
  const std::string name = sanitizeFilename(profile.tungroup()) + ".xml";
  // Written beside and renamed over, relative to the open folder: no link planted at the name is
  // followed, and no reader ever sees half a profile.
  if (auto err = folder.value().Replace(name, profile.content())) {
    return internal("write vpn profile: " + err->Text());
  }

  const auto grant =
      runCmd(ctx, "icacls", {std::string(kVpnProfileDir) + "\\" + name, "/grant", "*S-1-1-0:(R)"});
  if (grant.error) return toolFailure("icacls on vpn profile", grant);
  *resp->mutable_status() = okStatus();
  return grpc::Status::OK;
}

// Only the tunnels, which are refused outright, wait on nothing.
bool WindowsHandler::MayBlock(std::string_view method) const {
  return method != "StartWireguard" && method != "StopWireguard" && method != "StatusWireguard";
}

// Tunnels are not offered on Windows, whatever the request holds.
grpc::Status WindowsHandler::StartWireguard(CallContext&, const pb::StartWireguardRequest&,
                                            pb::StartWireguardResponse*) {
  return unimplemented(kWireguardUnavailable);
}

grpc::Status WindowsHandler::StopWireguard(CallContext&, const pb::StopWireguardRequest&,
                                           pb::StopWireguardResponse*) {
  return unimplemented(kWireguardUnavailable);
}

grpc::Status WindowsHandler::StatusWireguard(CallContext&, const pb::StatusWireguardRequest&,
                                             pb::StatusWireguardResponse*) {
  return unimplemented(kWireguardUnavailable);
}

}  // namespace halvorn::handler
