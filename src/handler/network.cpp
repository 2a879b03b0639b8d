#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "handler/replies.h"
#include "handler/runners.h"
#include "handler/windows_handler.h"
#include "handler/winpath.h"
#include "platform/files.h"
#include "platform/held_file.h"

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
  // Held while netsh runs, opened with the caller's rights: a caller may not have the helper read
  // a profile the caller could not read. Not found covers a missing file too.
  auto held = platform::HeldFile::OpenAsCaller(req.profile_file(), ctx.peer());
  if (!held.ok() && platform::IsNotFound(held.error())) {
    return notFound("profile file not found at " + req.profile_file());
  }
  // The user data likewise, and before anything runs. A missing file is not found here too,
  // rather than left for netsh: one the caller may not read must look the same.
  std::optional<Result<platform::HeldFile>> held_eap;
  if (!req.eapuserdata_file().empty()) {
    held_eap.emplace(platform::HeldFile::OpenAsCaller(req.eapuserdata_file(), ctx.peer()));
    if (!held_eap->ok() && platform::IsNotFound(held_eap->error())) {
      return notFound("eapuserdata file not found at " + req.eapuserdata_file());
    }
  }
  clearWiredProfiles(ctx, req.interfaces());
  const auto add =
      runCmd(ctx, "netsh", {"lan", "add", "profile", "filename=" + req.profile_file()});
  if (add.error) return toolFailure("netsh lan add profile", add);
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
