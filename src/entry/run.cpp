#include "entry/run.h"

#include <string>
#include <string_view>

#include "common/version.h"
#include "logger/file_sink.h"
#include "logger/logger.h"
#include "platform/console.h"
#include "platform/files/paths.h"
#include "platform/files/trusted_folder.h"
#include "platform/service/interrupt.h"
#include "platform/service/service_mode.h"
#include "server/run.h"
#include "winsvc/install.h"
#include "winsvc/run_as_service.h"

namespace halvorn::entry {

namespace {

// Nobody reads a service's standard error: its structured log goes to a file of its own. Crash
// dumps (the MSI's LocalDumps setting) go to a folder that only SYSTEM and administrators may
// open, for a dump holds whatever a call had in memory. Neither failure stops the service.
void StartServiceLogs(const Options& opts) {
  if (auto err = logger::InitWithFile(opts.log_level == "debug", logger::DefaultLogFile())) {
    logger::Warn("structured log stays on standard error", "err", *err);
  }
  if (auto dumps = platform::TrustedFolder::OpenPrivate(platform::kDumpFolder); !dumps.ok()) {
    logger::Warn("crash dump folder not prepared", "err", dumps.error());
  }
}

}  // namespace

MaybeError Run(const Options& opts) {
  if (opts.version) {
    platform::WriteStdout("halvorn-pm " + std::string(Version()) + "\n");
    return std::nullopt;
  }
  if (opts.install) return winsvc::Install();
  if (opts.uninstall) return winsvc::Uninstall();

  auto as_service = platform::StartedByServiceManager();
  if (!as_service.ok()) return Error::Wrap("detect service mode", as_service.error());
  if (as_service.value()) {
    StartServiceLogs(opts);
    return winsvc::RunAsService(server::Run);
  }

  platform::WriteStderr("running interactively (not as a Windows service)\n");
  auto ctx = std::make_shared<CancelContext>();
  // Held until Run returns, so that interrupts during the graceful stop are absorbed.
  auto interrupt = platform::SubscribeInterrupt([ctx] { ctx->Cancel(); });
  return server::Run(ctx);
}

}  // namespace halvorn::entry
