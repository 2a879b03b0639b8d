/*
 * Times the rest of the call chain and returns its status unchanged, logging before and after. The
 * monotonic clock keeps a system time change from distorting the duration.
 */
#include <chrono>

#include "logger/logger.h"
#include "server/call_caller.h"
#include "server/interceptors.h"
#include "server/request_text.h"
#include "server/status_text.h"

namespace halvorn::server {

grpc::Status debugInterceptor(rpc::CallContext& ctx, const rpc::Message& req,
                              const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& next,
                              rpc::Message* resp) {
  const auto start = std::chrono::steady_clock::now();
  // Rendering the request costs more than the rest of the call path; skip it when nobody reads it.
  if (logger::Enabled(logger::Level::kDebug)) {
    // Written before `next` runs, so a call that never returns still leaves its request in the
    // log.
    logger::Debug("rpc received", "method", info.full_method, "request", RequestText(req), "caller",
                  CallerText(ctx));
  }
  // Runs at every log level. The measured time also covers the interceptors behind this one, so a
  // policy refusal is logged as an error with its duration.
  grpc::Status st = next(ctx, req, resp);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!st.ok()) {
    logger::Debug("rpc error", "method", info.full_method, "duration", elapsed, "error",
                  StatusErrorText(st));
  } else {
    logger::Debug("rpc ok", "method", info.full_method, "duration", elapsed);
  }
  return st;
}

}  // namespace halvorn::server
