#pragma once

#include "rpc/service.h"

namespace halvorn::handler {

namespace pb = ::halvorn::pm::windows::v1;
using rpc::CallContext;

// Implements the privileged operations by running the Windows tool made for each. Holds no state;
// one instance serves all calls concurrently. Each operation group lives in its own file.
class WindowsHandler final : public rpc::UnimplementedWindowsPrivilegedHelperServiceServer {
 public:
#define HALVORN_OVERRIDE(M) \
  grpc::Status M(CallContext& ctx, const pb::M##Request& req, pb::M##Response* resp) override;
  HALVORN_WINDOWS_METHODS(HALVORN_OVERRIDE)
#undef HALVORN_OVERRIDE
  bool MayBlock(std::string_view method) const override;
};

}  // namespace halvorn::handler
