#include "winsvc/run_as_service.h"

#include "logger/logger.h"
#include "winsvc/event_log_writer.h"

namespace halvorn::winsvc {

ServiceHost DefaultServiceHost(ServerFunc run_server) {
  return ServiceHost{platform::OpenEventSource, platform::RunServiceDispatcher,
                     std::move(run_server)};
}

MaybeError RunAsServiceWith(const ServiceHost& host) {
  // Early at boot the event log may not be up yet; exiting here would leave no trace and never
  // reach the service manager, so the plain log stays on standard error instead.
  std::unique_ptr<platform::EventSource> source;
  if (auto el = host.open_event_source(kServiceName); el.ok()) {
    source = std::move(el.value());
    // The structured log stays on standard error; only plain-log lines become events. A failed
    // report drops the line.
    auto writer = std::make_shared<eventLogWriter>(source.get());
    logger::SetPlainWriter([writer](std::string_view line) { (void)writer->Write(line); });
    logger::SetEventWriter([writer](const platform::EventMessage& m, std::string_view text) {
      (void)writer->WriteMessage(m, text);
    });
  } else {
    logger::Plain(Error::Wrap("open event log", el.error()).Text());
  }

  handler h(host.run_server);
  MaybeError err = host.run_dispatcher(kServiceName, h);

  // Back to standard error before the source goes, so the entry's final message never reaches a
  // released source.
  logger::SetEventWriter({});
  logger::RestorePlainWriter();
  source.reset();
  return err;
}

MaybeError RunAsService(ServerFunc run_server) {
  return RunAsServiceWith(DefaultServiceHost(std::move(run_server)));
}

}  // namespace halvorn::winsvc
