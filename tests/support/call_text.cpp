/*
 * Turns a method name and a text-format request into a direct call on the service, through one
 * generated branch for each method in HALVORN_WINDOWS_METHODS.
 */
#include "support/call_text.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace halvorn::testing {

grpc::Status CallText(rpc::WindowsPrivilegedHelperServiceServer& service, rpc::CallContext& ctx,
                      std::string_view method, const std::string& request) {
// A request that fails to parse is recorded as a failure, but the method is still called with
// whatever was read.
#define HALVORN_CALL_TEXT(M)                                                  \
  if (method == #M) {                                                         \
    rpc::pb::M##Request req;                                                  \
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(request, &req)) \
        << #M << " request: " << request;                                     \
    rpc::pb::M##Response resp;                                                \
    return service.M(ctx, req, &resp);                                        \
  }
  HALVORN_WINDOWS_METHODS(HALVORN_CALL_TEXT)
#undef HALVORN_CALL_TEXT
  ADD_FAILURE() << "no method " << method;
  // ADD_FAILURE does not leave the function, so a status is still needed.
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(method));
}

}  // namespace halvorn::testing
