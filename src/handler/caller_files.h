#pragma once

#include <grpcpp/support/status.h>

#include <optional>
#include <string>

#include "platform/files/held_file.h"
#include "rpc/call_context.h"

namespace halvorn::handler {

using rpc::CallContext;

// A file the caller named, readied for a tool that reads it by name as the service: the tool is
// given `copy.path`, a private copy of the bytes the caller could read when the call checked
// them, so that neither a folder swapped for a link meanwhile nor wildcard characters in the name
// ("[" and "]" to PowerShell) can make it read another file. The copy goes when this ends.
struct ToolFile {
  std::optional<platform::HeldFile> held;  // the caller's file; absent when it is no regular file
  std::optional<platform::ToolCopy> copy;

  const std::string& path() const { return copy->path; }
  // A tool's output with the copy's path shown as the caller's `caller_path`.
  std::string shown(const std::string& output, const std::string& caller_path) const {
    return copy->Unmask(output, caller_path);
  }
};

// Opens `path` as the call's caller and copies it for a tool into `out`. Answers a non-OK status
// to return as it is: PERMISSION_DENIED "connection not accepted" for a call without a caller
// (opens never fall back to the service's own rights), NOT_FOUND `not_found` for a file the caller
// cannot open (missing, hidden from them, a link, on a remote volume), INVALID_ARGUMENT "<field> is
// too large" beyond the copy bound, INTERNAL "`failed`: …" when no copy can be made. A name the
// caller may open that is no regular file (a folder) gets an empty copy: the tool reports on it.
// `wipe`: the copy holds key material and is overwritten before it is removed.
grpc::Status readyForTool(const CallContext& ctx, const std::string& path, const std::string& field,
                          const std::string& not_found, const std::string& failed, bool wipe,
                          ToolFile* out);

}  // namespace halvorn::handler
