/*
 * Opens a caller's file with the caller's rights, makes a private copy of it for a tool and maps
 * failures to gRPC statuses.
 */
#include "handler/caller_files.h"

#include "handler/replies.h"
#include "platform/files/files.h"

namespace halvorn::handler {

grpc::Status readyForTool(const CallContext& ctx, const std::string& path, const std::string& field,
                          const std::string& not_found, const std::string& failed, bool wipe,
                          ToolFile* out) {
  const Caller* caller = ctx.caller();
  if (caller == nullptr) return permissionDenied("connection not accepted");
  auto held = platform::HeldFile::OpenAsCaller(path, *caller);
  if (!held.ok() && platform::IsNotFound(held.error())) return notFound(not_found);
  // An open error other than not found leads to the empty copy, not to a status.
  auto copy =
      held.ok() ? held.value().CopyForTool(wipe) : platform::HeldFile::EmptyCopyForTool(path);
  if (!copy.ok()) {
    if (platform::IsTooLarge(copy.error())) return invalidArgument(field + " is too large");
    return internal(failed + ": " + copy.error().Text());
  }
  // Filled in last, so a failed call leaves `out` untouched.
  if (held.ok()) out->held.emplace(std::move(held.value()));
  out->copy.emplace(std::move(copy.value()));
  return grpc::Status::OK;
}

}  // namespace halvorn::handler
