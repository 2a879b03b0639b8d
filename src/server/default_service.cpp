#include "handler/windows_handler.h"
#include "server/audit.h"
#include "server/interceptors.h"
#include "server/server.h"

namespace halvorn::server {

Service DefaultService() {
  return Service{
      std::make_shared<handler::WindowsHandler>(),
      rpc::ChainUnaryInterceptors(
          {debugInterceptor, AuditInterceptor(EventLogAuditTrail()), managedConfigInterceptor})};
}

}  // namespace halvorn::server
