#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "platform/service/event_log.h"
#include "rpc/interceptor.h"

namespace halvorn::server {

// The audit record of one call: message 100 (succeeded), 101 (refused or failed) or 102 (started)
// with the insertion strings caller, method, outcome ("ok", "started" or the error's text), the
// request's path fields and its name fields (each "field=value", separated by blanks; never a
// secret), and the caller's account as the event's user.
platform::Event AuditEvent(const platform::EventMessage& m, const rpc::CallContext& ctx,
                           const std::string& method, const std::string& outcome,
                           const google::protobuf::Message& req);

// Whether the method changes the machine (the installs, the imports, the LAN and VPN profiles):
// such a call is also recorded as started before its tool runs, so that one that never ends
// still leaves a trace.
bool ChangesMachine(const std::string& full_method);

// Writes audit records to the event log from a thread of its own, so that a slow or broken
// event log never holds a call for long: records wait in a bounded queue, and one that finds it
// full is dropped with a warning. A failure to open or write the log is a warning once, never a
// failed call.
class AuditTrail {
 public:
  using OpenSource = std::function<Result<std::unique_ptr<platform::EventSource>>()>;
  explicit AuditTrail(OpenSource open);
  ~AuditTrail();  // writes what is queued, then ends
  AuditTrail(const AuditTrail&) = delete;
  AuditTrail& operator=(const AuditTrail&) = delete;

  void Record(platform::Event event);

 private:
  void Run();
  void Write(const platform::Event& e);
  void WarnOnce(const std::string& what, const Error& err);

  OpenSource open_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<platform::Event> queue_;
  bool done_ = false;
  // The writer's own.
  std::unique_ptr<platform::EventSource> source_;
  bool tried_ = false;
  bool warned_ = false;
  std::atomic<bool> drop_warned_{false};
  std::thread writer_;
};

// Records every call that reaches it: placed before the policy guard, it sees refusals too.
rpc::UnaryInterceptor AuditInterceptor(std::shared_ptr<AuditTrail> trail);

// A trail writing to the audit log's source (POSIX: syslog with that identifier).
std::shared_ptr<AuditTrail> EventLogAuditTrail();

}  // namespace halvorn::server
