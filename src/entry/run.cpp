#include "entry/run.h"

#include <string_view>

#include "platform/console.h"
#include "platform/service/interrupt.h"
#include "platform/service/service_mode.h"
#include "server/run.h"
#include "winsvc/install.h"
#include "winsvc/run_as_service.h"

namespace halvorn::entry {

MaybeError Run(const Options& opts) {
  if (opts.install) return winsvc::Install();
  if (opts.uninstall) return winsvc::Uninstall();

  auto as_service = platform::StartedByServiceManager();
  if (!as_service.ok()) return Error::Wrap("detect service mode", as_service.error());
  if (as_service.value()) return winsvc::RunAsService(server::Run);

  platform::WriteStderr("running interactively (not as a Windows service)\n");
  auto ctx = std::make_shared<CancelContext>();
  // Held until Run returns, so that interrupts during the graceful stop are absorbed.
  auto interrupt = platform::SubscribeInterrupt([ctx] { ctx->Cancel(); });
  return server::Run(ctx);
}

}  // namespace halvorn::entry
