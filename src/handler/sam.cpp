/*
 * Handles two requests: installing an MSI package and asking whether a task is scheduled. Each
 * handler rejects incomplete input first, then hands the work to a shared runner, and fills the
 * response's status only on success. A failure leaves through the returned grpc::Status instead.
 */
#include <string>

#include "handler/package.h"
#include "handler/replies.h"
#include "handler/runners.h"
#include "handler/windows_handler.h"
#include "handler/winpath.h"

namespace halvorn::handler {

grpc::Status WindowsHandler::InstallSamAgent(CallContext& ctx,
                                             const pb::InstallSamAgentRequest& req,
                                             pb::InstallSamAgentResponse* resp) {
  if (req.msi_file().empty()) return invalidArgument("msi_file is required");
  if (req.org_unit().empty()) return invalidArgument("org_unit is required");
  if (!isAbsoluteLocalPath(req.msi_file())) return notLocalPath("msi_file");
  // The package path comes from installPackage rather than from msi_file, so the command names the
  // path that helper passes in. The request is captured by reference, so the lambda must not
  // outlive this call.
  const auto args = [&](const std::string& package) -> std::vector<std::string> {
    return {"/i", package, "NAME_SCAN_ENGINE=" + req.org_unit(), "/qn"};
  };
  if (auto st = installPackage(ctx, req.msi_file(), "InstallSamAgent", "sam install failed", args);
      !st.ok()) {
    return st;
  }
  *resp->mutable_status() = okStatus();
  return grpc::Status::OK;
}

grpc::Status WindowsHandler::IsTaskScheduled(CallContext& ctx,
                                             const pb::IsTaskScheduledRequest& req,
                                             pb::IsTaskScheduledResponse* resp) {
  if (req.name().empty()) return invalidArgument("name is required");
  // The name never reaches the tool: the whole listing is fetched and searched here.
  const auto query = runCmd(ctx, "schtasks", {"/Query", "/FO", "LIST"});
  // A failed query must not read as "not scheduled", so it becomes an error.
  if (query.error) return toolFailure("schtasks query failed", query);
  *resp->mutable_status() = okStatus();
  // Exact and case-sensitive, anywhere in the listing.
  resp->set_scheduled(query.output.find(req.name()) != std::string::npos);
  return grpc::Status::OK;
}

}  // namespace halvorn::handler
