#include <algorithm>
#include <string>
#include <string_view>

#include "handler/caller_files.h"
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
// would. The phrase is English only; net prints the message's number, the same in every display
// language, beside it ("NET HELPMSG 2182").
bool alreadyStarted(std::string output) {
  std::transform(output.begin(), output.end(), output.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  if (output.find("already been started") != std::string::npos) return true;
  constexpr std::string_view kNumber = "net helpmsg 2182";
  for (auto at = output.find(kNumber); at != std::string::npos; at = output.find(kNumber, at + 1)) {
    const size_t end = at + kNumber.size();
    if (end == output.size() || output[end] < '0' || output[end] > '9') return true;
  }
  return false;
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
  // Opened with the caller's rights, both before anything runs; netsh reads private copies (see
  // ToolFile). Not found covers a missing file too. The user data is checked here rather than
  // left for netsh: one the caller may not read must look the same as one that is not there.
  ToolFile profile;
  if (auto st = readyForTool(ctx, req.profile_file(), "profile_file",
                             "profile file not found at " + req.profile_file(),
                             "netsh lan add profile", false, &profile);
      !st.ok()) {
    return st;
  }
  ToolFile eap;
  if (!req.eapuserdata_file().empty()) {
    if (auto st = readyForTool(ctx, req.eapuserdata_file(), "eapuserdata_file",
                               "eapuserdata file not found at " + req.eapuserdata_file(),
                               "netsh lan set eapuserdata", false, &eap);
        !st.ok()) {
      return st;
    }
  }
  clearWiredProfiles(ctx, req.interfaces());
  auto add = runCmd(ctx, "netsh", {"lan", "add", "profile", "filename=" + profile.path()});
  if (add.error) {
    add.output = profile.shown(add.output, req.profile_file());
    return toolFailure("netsh lan add profile", add);
  }
  if (!req.eapuserdata_file().empty()) {
    auto run = runCmd(ctx, "netsh",
                      {"lan", "set", "eapuserdata", "filename=" + eap.path(), "allusers=yes"});
    if (run.error) {
      run.output = eap.shown(run.output, req.eapuserdata_file());
      return toolFailure("netsh lan set eapuserdata", run);
    }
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
