#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

#include "core/status/status.pb.h"
#include "handler/runners.h"

namespace halvorn::handler {

// Every reply status of an operation is built here.

// The status field of a successful reply.
core::status::Status okStatus();

inline grpc::Status invalidArgument(const std::string& msg) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, msg);
}

inline grpc::Status notFound(const std::string& msg) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, msg);
}

inline grpc::Status internal(const std::string& msg) {
  return grpc::Status(grpc::StatusCode::INTERNAL, msg);
}

inline grpc::Status permissionDenied(const std::string& msg) {
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, msg);
}

inline grpc::Status unimplemented(const std::string& msg) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, msg);
}

// A request path field that is not an absolute local drive path.
inline grpc::Status notLocalPath(std::string_view field) {
  return invalidArgument(std::string(field) + " must be an absolute local path");
}

// A failed tool run reported with what the tool said.
inline grpc::Status toolFailure(std::string_view prefix, const CmdResult& run) {
  return internal(toolMessage(prefix, run.error.value_or(Error("")), run.output));
}

}  // namespace halvorn::handler
