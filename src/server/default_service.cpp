#include "handler/installer_log.h"
#include "handler/windows_handler.h"
#include "logger/logger.h"
#include "server/audit.h"
#include "server/interceptors.h"
#include "server/server.h"

namespace halvorn::server {

Service DefaultService() {
  // The handler keeps no log of its own: a log it had to delete is told here.
  handler::setInstallerLogWarning([](const Error& err) {
    logger::Warn("installer log deleted: its secrets could not be masked", "err", err);
  });
  return Service{
      std::make_shared<handler::WindowsHandler>(),
      rpc::ChainUnaryInterceptors(
          {debugInterceptor, AuditInterceptor(EventLogAuditTrail()), managedConfigInterceptor})};
}

}  // namespace halvorn::server
