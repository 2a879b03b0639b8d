#include <algorithm>
#include <string>

#include "handler/replies.h"
#include "handler/runners.h"
#include "handler/windows_handler.h"
#include "handler/winpath.h"

namespace halvorn::handler {

namespace {

// Deletes the wired profiles of each named interface, then all others. Failures (no profile to
// delete, for one) are expected and never fail the caller.
void clearWiredProfiles(const Context& ctx,
                        const google::protobuf::RepeatedPtrField<std::string>& interfaces) {
  for (const auto& iface : interfaces) {
    (void)runCmd(ctx, "netsh", {"lan", "delete", "profile", "interface=" + iface});
  }
  (void)runCmd(ctx, "netsh", {"lan", "delete", "profile"});
}

// The phrase is ASCII, so ASCII lower-casing finds it exactly where full Unicode lower-casing
// would.
bool alreadyStarted(std::string output) {
  std::transform(output.begin(), output.end(), output.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return output.find("already been started") != std::string::npos;
}

}  // namespace

grpc::Status WindowsHandler::InstallLanProfile(CallContext& ctx,
                                               const pb::InstallLanProfileRequest& req,
                                               pb::InstallLanProfileResponse* resp) {
  if (req.profile_file().empty()) return invalidArgument("profile_file is required");
  if (!isAbsoluteLocalPath(req.profile_file())) return notLocalPath("profile_file");
  if (!req.eapuserdata_file().empty() && !isAbsoluteLocalPath(req.eapuserdata_file())) {
    return notLocalPath("eapuserdata_file");
  }
  if (fileMissing(req.profile_file())) {
    return notFound("profile file not found at " + req.profile_file());
  }
  clearWiredProfiles(ctx, req.interfaces());
  const auto add =
      runCmd(ctx, "netsh", {"lan", "add", "profile", "filename=" + req.profile_file()});
  if (add.error) return toolFailure("netsh lan add profile", add);
  // Not checked beforehand: netsh reports a missing user-data file itself.
  if (!req.eapuserdata_file().empty()) {
    const auto eap =
        runCmd(ctx, "netsh",
               {"lan", "set", "eapuserdata", "filename=" + req.eapuserdata_file(), "allusers=yes"});
    if (eap.error) return toolFailure("netsh lan set eapuserdata", eap);
  }
  *resp->mutable_status() = okStatus();
  return grpc::Status::OK;
}

grpc::Status WindowsHandler::RemoveLanProfiles(CallContext& ctx,
                                               const pb::RemoveLanProfilesRequest& req,
                                               pb::RemoveLanProfilesResponse* resp) {
  clearWiredProfiles(ctx, req.interfaces());
  *resp->mutable_status() = okStatus();
  return grpc::Status::OK;
}

grpc::Status WindowsHandler::EnsureWiredAutoConfigService(
    CallContext& ctx, const pb::EnsureWiredAutoConfigServiceRequest&,
    pb::EnsureWiredAutoConfigServiceResponse* resp) {
  const auto start = runCmd(ctx, "net", {"start", "dot3svc"});
  // A running service makes `net start` fail; that is the state we want, so go on.
  if (start.error && !alreadyStarted(start.output)) {
    return toolFailure("net start dot3svc", start);
  }
  const auto config = runCmd(ctx, "sc", {"config", "dot3svc", "start=", "auto"});
  if (config.error) return toolFailure("sc config dot3svc", config);
  *resp->mutable_status() = okStatus();
  return grpc::Status::OK;
}

}  // namespace halvorn::handler
